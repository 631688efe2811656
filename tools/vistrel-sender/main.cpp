// vistrel-sender: a stand-in for the Android sender app, for checking a receiver by hand and in
// tests. See usage_text() in options.cpp.
#include <iostream>

#include "options.hpp"
#include "session.hpp"

int main(int argc, char** argv) {
    using namespace vistrel::sender;
    const ParsedOptions parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        (parsed.exit_status == EXIT_DONE ? std::cout : std::cerr) << parsed.message << std::endl;
        return parsed.exit_status;
    }
    return run_sender(*parsed.options);
}
