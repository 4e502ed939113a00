// A benchmark of the serial-port probe at start-up: the main window built as
// start-up builds it, with no serial port and with 32 (pseudo-terminals with
// no one on them, named COM1 to COM32 in a port directory of their own). The
// difference between the two is what the probe costs for 32 ports. Not a
// test: run it by hand, under a virtual X server:
//   xvfb-run -a build/tests/gui/gui_probe_benchmark/gui_probe_benchmark
#include "MIRQ5_Measure_DownloadFrame.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class BenchmarkApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// `count` pseudo-terminals named COM1 to COM<count> in a fresh directory that
// MIRQ5_COM_DIR names for the scope. Only their masters stay open, as with a
// device on the other end.
class PortDirectory {
public:
    explicit PortDirectory(int count)
    {
        char pattern[] = "/tmp/mirq5-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("no temporary directory");
        path_ = pattern;
        for (int number = 1; number <= count; ++number) {
            int master = -1;
            int slave = -1;
            char name[256] = {};
            if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
                throw std::runtime_error("no pseudo-terminal");
            ::close(slave);
            masters_.push_back(master);
            entries_.push_back(path_ + "/COM" + std::to_string(number));
            if (::symlink(name, entries_.back().c_str()) != 0)
                throw std::runtime_error("no symbolic link");
        }
        ::setenv("MIRQ5_COM_DIR", path_.c_str(), 1);
    }
    ~PortDirectory()
    {
        ::unsetenv("MIRQ5_COM_DIR");
        for (const std::string& entry : entries_)
            ::unlink(entry.c_str());
        ::rmdir(path_.c_str());
        for (int master : masters_)
            ::close(master);
    }
    PortDirectory(const PortDirectory&) = delete;
    PortDirectory& operator=(const PortDirectory&) = delete;

private:
    std::string path_;
    std::vector<std::string> entries_;
    std::vector<int> masters_;
};

void StartUp(benchmark::State& state)
{
    const int ports = static_cast<int>(state.range(0));
    PortDirectory directory(ports);
    for (auto _ : state) {
        auto* frame = new MIRQ5_Measure_DownloadFrame(nullptr, -1);
        state.PauseTiming();
        frame->Destroy();
        wxTheApp->ProcessIdle();
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(ports) + " serial ports");
}
BENCHMARK(StartUp)->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    wxApp::SetInstance(new BenchmarkApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "wxWidgets cannot start: is there a display (xvfb-run)?\n");
        return 1;
    }
    if (wxTheApp->CallOnInit())
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return 0;
}
