#pragma once
// Runs part of a test in it_IT.UTF-8, whose decimal separator is a comma, as the desktop
// program runs once its toolkit has taken an Italian desktop's locale. A machine without that
// locale gets it made with localedef into a temporary folder, which LOCPATH then names.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "testing/child_of_test.h"

namespace cnum::testing {

class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        const char* now = std::setlocale(LC_ALL, nullptr);
        before_ = now ? now : "C";
        if (std::setlocale(LC_ALL, kName)) return;
        if (const char* p = std::getenv("LOCPATH")) locpath_before_ = p;
        made_ = make();
        if (made_.empty()) return;
        setenv("LOCPATH", made_.c_str(), 1);
        std::setlocale(LC_ALL, kName);
    }
    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, before_.c_str());
        if (made_.empty()) return;
        if (locpath_before_) setenv("LOCPATH", locpath_before_->c_str(), 1);
        else unsetenv("LOCPATH");
        std::error_code ec;
        std::filesystem::remove_all(made_, ec);
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    // Whether the C library now writes numbers with a decimal comma; `why()` says why not.
    bool active() const { return std::string(std::localeconv()->decimal_point) == ","; }
    const std::string& why() const { return why_; }

private:
    static constexpr const char* kName = "it_IT.UTF-8";

    std::string make() {
        const std::filesystem::path base = std::filesystem::temp_directory_path() / "decimal-comma-XXXXXX";
        std::string dir = base.string();
        if (!mkdtemp(dir.data())) {
            why_ = "no temporary folder for the locale";
            return {};
        }
        const std::string target = dir + "/" + kName, log = dir + "/localedef.log";
        const pid_t pid = test_support::spawn_child({"localedef", "-i", "it_IT", "-f", "UTF-8", target}, [&] {
            test_support::open_onto(1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(1, 2);
        });
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        if (!std::filesystem::exists(target + "/LC_NUMERIC")) {
            std::ifstream f(log);
            why_ = "localedef made no " + target + ": " + std::string(std::istreambuf_iterator<char>(f), {});
        }
        return dir;
    }

    std::string before_;
    std::optional<std::string> locpath_before_;
    std::string made_;
    std::string why_;
};

}  // namespace cnum::testing
