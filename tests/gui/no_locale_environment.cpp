// Linked into a test executable that must start as a program started with no
// locale variables at all (as from some service managers and in many
// containers): before main, and so before the application is made, every
// variable that names a locale is removed from the environment.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct NoLocaleEnvironment {
    NoLocaleEnvironment()
    {
        std::vector<std::string> names;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name == "LANG" || name.rfind("LC_", 0) == 0)
                names.push_back(name);
        }
        for (const std::string& name : names)
            unsetenv(name.c_str());
    }
};

const NoLocaleEnvironment no_locale_environment;

}  // namespace
