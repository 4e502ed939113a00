#!/usr/bin/env bash
# Runs the tests that need no display as an ordinary user, when started as
# root: a user at their own desktop is not root, and root may do what hides
# faults (open a port in exclusive mode, remove another user's lock file).
#
# The user is a throwaway system account in the dialout group, made here when
# it is missing. It runs the tests of the build that scripts/test.sh made when
# it can reach it; otherwise (the checkout lies below a directory that only
# root may enter) it builds a copy of the sources of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PATH:/usr/sbin:/sbin"  # useradd, runuser

user=mirq5-test
build=build
if [ "$(id -u)" -ne 0 ]; then
  echo ".ci/test-as-user.sh: already an ordinary user; scripts/test.sh covers it." >&2
  exit 0
fi
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin --groups dialout "$user"
fi

work=$(mktemp -d /tmp/mirq5-test-as-user.XXXXXX)
chown "$user": "$work"
trap 'rm -rf "$work"' EXIT
as_user() { runuser -u "$user" -- env HOME="$work" TMPDIR="$work" "$@"; }

if as_user test -r "$build/CTestTestfile.cmake" -a -x "$build/tests/serial_port_tests"; then
  # ctest keeps its logs in the build's Testing directory.
  mkdir -p "$build/Testing"
  chown -R "$user": "$build/Testing"
  tests="$PWD/$build"
else
  echo "The build is out of reach of $user: building the tests that need no display as $user."
  mkdir "$work/src"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$work/src" --no-same-owner
  chown -R "$user": "$work"
  as_user cmake -S "$work/src" -B "$work/build" -DMIRQ5_GUI_TESTS=OFF >/dev/null
  as_user cmake --build "$work/build" -j "$(nproc)" >/dev/null
  tests="$work/build"
fi

echo "Tests that need no display, as the user $user (not root):"
as_user ctest --test-dir "$tests" --output-on-failure -j "$(nproc)" --timeout 300 -LE gui
