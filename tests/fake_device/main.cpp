// A stand-in MIRQ5 for trying the tool without a device.
//   mirq5_fake_device            listens on 127.0.0.1:16023
//   mirq5_fake_device --port N   listens on 127.0.0.1:N
//   mirq5_fake_device --pty      serves on a pseudo-terminal, prints its path
// The admin password is "mirq5admin". Stops on Ctrl-C.
#include "model_script.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace {
// Written only by OnSignal and polled by main's loop; a volatile sig_atomic_t is what a handler
// may safely set, so SIGINT and SIGTERM do nothing else.
volatile std::sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv)
{
    bool pty = false;
    long port = 16023;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pty") == 0) {
            pty = true;
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            // strtol leaves `end` on the first unparsed character, so "80x" is refused, and an
            // empty argument parses as 0 and fails the range check. "--port" given last with no
            // value falls to the usage message.
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) {
                std::cerr << "bad port: " << argv[i] << "\n";
                return 2;
            }
        } else {
            std::cerr << "usage: " << argv[0] << " [--port N | --pty]\n";
            return 2;
        }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // The link picks which SHOW_STATUS streaming flag turns TRUE: the uart one on a
    // pseudo-terminal, the remote one over TCP.
    fake::ModelScript script(pty ? fake::ModelScript::Link::Uart : fake::ModelScript::Link::Remote);
    script.FillSampleData();
    try {
        // Only one of the two is made. Both live inside the try, so a constructor that throws ends
        // the program with status 1, and whichever exists is destroyed when the loop ends.
        std::unique_ptr<fake::TcpDevice> tcp;
        std::unique_ptr<fake::PtyDevice> serial;
        if (pty) {
            serial = std::make_unique<fake::PtyDevice>(script);
            std::cout << "fake MIRQ5 on serial port " << serial->SlavePath() << std::endl;
        } else {
            tcp = std::make_unique<fake::TcpDevice>(script, static_cast<std::uint16_t>(port));
            std::cout << "fake MIRQ5 listening on 127.0.0.1:" << tcp->Port() << std::endl;
        }
        std::cout << "admin password: " << script.password << "; Ctrl-C stops" << std::endl;
        // The signal only sets the flag, so stopping can take up to 100 ms.
        while (!stop_requested)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
