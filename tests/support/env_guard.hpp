// Sets (or unsets) an environment variable (UTF-8) for one test and restores it afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "core/paths.hpp"

namespace vistrel::testing {

class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value) : _name(std::move(name)) {
        if (const std::string old = env_value(_name.c_str()); !old.empty()) _old = old;
        apply(value);
    }
    ~EnvGuard() { apply(_old); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
#ifdef _WIN32
        // Wide, so that any text (a Chinese folder name) arrives whole; an empty value removes the
        // variable on Windows.
        _wputenv_s(path_from_utf8(_name).c_str(), value ? path_from_utf8(*value).c_str() : L"");
#else
        if (value)
            ::setenv(_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(_name.c_str());
#endif
    }
    std::string _name;
    std::optional<std::string> _old;
};

}  // namespace vistrel::testing
