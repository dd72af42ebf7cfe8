// engine_bench: the shell against the smallest WebKitGTK application, on the real
// engine, side by side in one run. See README.md beside this file.
//
// Starts a private desktop (Xvfb, openbox, a session bus), then runs
// shell_webview and bare_webview in turn, alternating which goes first, each in
// fresh HOME and XDG folders, and measures per run:
//   - start -> first paint: from just before the driver forks the program to the
//     "first-paint" time the program prints (both on CLOCK_MONOTONIC), with the
//     probe's marks on the way;
//   - memory of the process tree (the program, its WebKit processes and whatever
//     else it started), read after first paint plus a settle time and before the
//     round trips: the sum of VmHWM (peak resident set of each process), and the
//     sum of Pss (shared pages divided among their users) from smaps_rollup;
//   - the page -> native -> page round trip, timed in the page over sequential
//     awaited calls after a warm-up (the median over blocks of 200 calls).
// The first run of each program is a warm-up and is left out of the figures.
//
// Usage: engine_bench [--runs N] [--calls N] [--warmup N] [--settle-ms N]
//                     [--no-window-manager] [--no-round-trip] [--verbose]

#include "support/x_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The probe's marks before first paint, in the order they happen.
constexpr std::pair<const char*, const char*> MARKS[] = {
    { "main", "  start -> main() (ms)" },
    { "context", "  start -> context built (shell) (ms)" },
    { "view", "  start -> web view made (ms)" },
    { "committed", "  start -> load committed (ms)" },
    { "finished", "  start -> load finished (ms)" },
    { "rendered", "  start -> page reports its frame (ms)" },
};

constexpr const char* EXPECTED_ANSWER = R"({"state":"none","version":null})";

struct Options {
    int runs = 10;
    int calls = 2000;
    int warmup = 200;
    int settle_ms = 2000;
    bool window_manager = true;
    bool round_trip = true;
    bool verbose = false;
};

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string read_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string load_average()
{
    std::string text = read_text("/proc/loadavg");
    std::istringstream words(text);
    std::string one, five, fifteen;
    words >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// --- processes ------------------------------------------------------------------

// Starts a program with standard input, output and error on the given descriptors
// (/dev/null for -1); of the others only `keep_fd` stays open.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int in_fd,
            int out_fd, int err_fd, int keep_fd = -1)
{
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null_fd = open("/dev/null", O_RDWR);
    dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep_fd)
            close(fd);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno == ECHILD)
            return !fs::exists("/proc/" + std::to_string(pid));
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!wait_exit(pid, 5s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The fields of /proc/<pid>/stat after the command name, from the state on
// (so [1] is the parent, [11] and [12] the user and system CPU time in ticks).
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

pid_t parent_of(pid_t pid)
{
    auto fields = stat_fields(pid);
    return fields.size() > 1 ? std::stoi(fields[1]) : -1;
}

double cpu_ms_of(pid_t pid)
{
    auto fields = stat_fields(pid);
    if (fields.size() < 13)
        return 0;
    static const double TICK_MS = 1000.0 / double(sysconf(_SC_CLK_TCK));
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) * TICK_MS;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        pid_t pid = std::stoi(name);
        children.emplace(parent_of(pid), pid);
    }
    std::vector<pid_t> tree { root };
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it)
            tree.push_back(it->second);
    }
    return tree;
}

// A "Name:   value kB" field of a /proc status-like text, in kB; nullopt when absent.
std::optional<long> kb_field(const std::string& text, const std::string& name)
{
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos && text.rfind(name + ":", 0) != 0)
        return std::nullopt;
    at = at == std::string::npos ? 0 : at + 1;
    return std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
}

// Memory and CPU time of a process tree at one moment.
struct TreeUsage {
    double cpu_ms = 0;
    double hwm_mib = 0;
    double rss_mib = 0;
    std::optional<double> pss_mib = 0.0;  // nullopt when a process's smaps were unreadable
    std::vector<std::string> processes;   // "name hwm MiB" per process
};

TreeUsage measure_tree(const std::vector<pid_t>& tree)
{
    TreeUsage usage;
    for (pid_t pid : tree) {
        fs::path proc = "/proc/" + std::to_string(pid);
        std::string status = read_text(proc / "status");
        if (status.empty())
            continue;
        long hwm = kb_field(status, "VmHWM").value_or(0);
        usage.cpu_ms += cpu_ms_of(pid);
        usage.hwm_mib += hwm / 1024.0;
        usage.rss_mib += kb_field(status, "VmRSS").value_or(0) / 1024.0;
        // A process with memory whose smaps cannot be read makes the Pss sum unknown.
        auto pss = kb_field(read_text(proc / "smaps_rollup"), "Pss");
        if (pss && usage.pss_mib)
            *usage.pss_mib += *pss / 1024.0;
        else if (!pss && kb_field(status, "VmRSS").value_or(0) > 0)
            usage.pss_mib.reset();
        std::string name = read_text(proc / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        char line[96];
        std::snprintf(line, sizeof line, "%s %.0f", name.c_str(), hwm / 1024.0);
        usage.processes.push_back(line);
    }
    return usage;
}

// Ends a program and waits until every process of its tree is gone, so that no
// run overlaps the next. The driver is the subreaper of orphaned descendants.
void end_tree(pid_t root, const std::vector<pid_t>& tree)
{
    stop(root);
    for (pid_t pid : tree) {
        if (pid == root)
            continue;
        if (!wait_exit(pid, 5s)) {
            kill(pid, SIGKILL);
            wait_exit(pid, 2s);
        }
    }
}

// --- the display --------------------------------------------------------------------

// What a desktop session gives an application, private to the bench: an X server
// (Xvfb), a window manager (openbox), a session bus, and a shader cache shared by
// all runs (the graphics driver's cache, warm on any desktop; without it every run
// would compile the compositor's shaders again). Each run still gets its own HOME
// and XDG folders.
class Desktop {
public:
    explicit Desktop(fs::path scratch) : m_scratch(std::move(scratch)) {}

    // An error message, empty when everything started.
    std::string start(bool with_window_manager, std::vector<std::string> environment)
    {
        m_environment = std::move(environment);
        m_x_server = std::make_unique<qm::test::XServer>();
        m_display = m_x_server->display();
        if (m_display.empty())
            return "Xvfb did not start";
        m_environment.push_back("DISPLAY=" + m_display);
        if (with_window_manager) {
            m_window_manager = std::make_unique<qm::test::WindowManager>(m_display, m_scratch);
            if (!m_window_manager->running())
                return "openbox did not start";
        }
        // Without a session bus, each program would start one of its own through
        // dbus-launch (and the accessibility bus with it) on its first use of the bus:
        // work a desktop does once at login, and processes that outlive the run.
        m_session_bus = std::make_unique<qm::test::SessionBus>(m_scratch);
        if (m_session_bus->address().empty())
            return "the session bus did not start";
        m_environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_session_bus->address());
        m_environment.push_back("MESA_SHADER_CACHE_DIR=" + (m_scratch / "shader-cache").string());
        return {};
    }

    const std::string& display() const { return m_display; }
    const std::vector<std::string>& environment() const { return m_environment; }

private:
    fs::path m_scratch;
    std::vector<std::string> m_environment;
    std::string m_display;
    std::unique_ptr<qm::test::XServer> m_x_server;
    std::unique_ptr<qm::test::WindowManager> m_window_manager;
    std::unique_ptr<qm::test::SessionBus> m_session_bus;
};

// --- one run of one program -------------------------------------------------------------

// Lines from a pipe, with a deadline.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}

    std::optional<std::string> next(Clock::time_point deadline)
    {
        while (true) {
            size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd entry { m_fd, POLLIN, 0 };
            if (poll(&entry, 1, int(left)) <= 0)
                continue;
            char chunk[4096];
            ssize_t got = read(m_fd, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(chunk, size_t(got));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

struct Sample {
    std::map<std::string, double> marks_ms;  // the probe's marks on the way, since start
    double first_paint_ms = 0;
    TreeUsage usage;
    std::map<std::string, double> round_trip_us;  // per call, by variant
};

std::optional<double> find_value(const std::map<std::string, double>& values, const std::string& key)
{
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<double>(it->second);
}

struct Program {
    std::string name;  // "shell" or "bare"
    fs::path path;
};

struct RunResult {
    std::optional<Sample> sample;
    std::string failure;
};

class Runner {
public:
    Runner(const Options& options, std::vector<std::string> base_environment)
        : m_options(options), m_base_environment(std::move(base_environment))
    {
    }

    RunResult run(const Program& program)
    {
        char pattern[] = "/tmp/qm-engine-bench-XXXXXX";
        if (!mkdtemp(pattern))
            return { std::nullopt, "cannot make a temporary folder" };
        fs::path root = pattern;
        auto environment = m_base_environment;
        for (auto [variable, folder] : { std::pair { "HOME", "home" }, { "XDG_DATA_HOME", "data" },
                                         { "XDG_CONFIG_HOME", "config" }, { "XDG_CACHE_HOME", "cache" },
                                         { "XDG_RUNTIME_DIR", "runtime" } }) {
            fs::create_directories(root / folder);
            environment.push_back(std::string(variable) + "=" + (root / folder).string());
        }
        chmod((root / "runtime").c_str(), 0700);

        RunResult result = run_in(program, environment, root);
        std::error_code ignored;
        fs::remove_all(root, ignored);
        return result;
    }

private:
    RunResult run_in(const Program& program, const std::vector<std::string>& environment, const fs::path& root)
    {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            return { std::nullopt, "cannot make pipes" };
        fs::path log = root / "stderr.log";
        int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        long long start = now_ns();
        pid_t pid = spawn({ program.path.string() }, environment, to_child[0], from_child[1], log_fd);
        close(to_child[0]);
        close(from_child[1]);
        close(log_fd);

        LineReader lines(from_child[0]);
        Sample sample;
        std::string failure = measure(pid, start, lines, to_child[1], sample);

        std::vector<pid_t> tree = process_tree(pid);
        close(to_child[1]);
        end_tree(pid, tree);
        close(from_child[0]);

        if (!failure.empty()) {
            std::string errors = read_text(log);
            if (errors.size() > 2000)
                errors = "..." + errors.substr(errors.size() - 2000);
            return { std::nullopt, failure + "\n--- its standard error ---\n" + errors };
        }
        return { sample, {} };
    }

    std::string measure(pid_t pid, long long start, LineReader& lines, int command_fd, Sample& sample)
    {
        if (auto failure = await_first_paint(start, lines, sample); !failure.empty())
            return failure;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.settle_ms));
        sample.usage = measure_tree(process_tree(pid));
        if (!m_options.round_trip)
            return {};
        return time_round_trips(lines, command_fd, sample);
    }

    // The program's marks up to its first paint, in ms since `start`.
    std::string await_first_paint(long long start, LineReader& lines, Sample& sample)
    {
        auto since_start_ms = [start](const std::string& ns) { return (std::stoll(ns) - start) / 1e6; };
        auto deadline = Clock::now() + 60s;
        while (auto line = lines.next(deadline)) {
            std::istringstream words(*line);
            std::string word, what, value;
            words >> word;
            if (word == "mark") {
                words >> what >> value;
                sample.marks_ms[what] = since_start_ms(value);
            } else if (word == "first-paint") {
                words >> value;
                sample.first_paint_ms = since_start_ms(value);
                return {};
            } else if (m_options.verbose) {
                std::printf("    | %s\n", line->c_str());
            }
        }
        return "no first paint within 60 s";
    }

    // Asks for the round trips and reads each variant's time per call.
    std::string time_round_trips(LineReader& lines, int command_fd, Sample& sample)
    {
        std::string command = "roundtrip " + std::to_string(m_options.calls) + " " + std::to_string(m_options.warmup)
            + "\n";
        if (write(command_fd, command.data(), command.size()) != ssize_t(command.size()))
            return "cannot send the round-trip command";
        auto deadline = Clock::now() + 300s;
        while (auto line = lines.next(deadline)) {
            std::istringstream words(*line);
            std::string word, name, answer;
            double per_call_us = 0;
            words >> word;
            if (word == "roundtrip-done")
                return {};
            if (word == "roundtrip-error")
                return "round trip failed: " + *line;
            if (word != "roundtrip")
                continue;
            words >> name >> per_call_us;
            std::getline(words >> std::ws, answer);
            // Key order is the engine's business; the value must be the status.
            if (nlohmann::json::parse(answer, nullptr, false) != nlohmann::json::parse(EXPECTED_ANSWER))
                return "round trip " + name + " answered " + answer + " instead of " + EXPECTED_ANSWER;
            sample.round_trip_us[name] = per_call_us;
        }
        return "the round trips did not finish within 300 s";
    }

    const Options& m_options;
    std::vector<std::string> m_base_environment;
};

// --- figures -----------------------------------------------------------------------------

struct Spread {
    double median = 0, low = 0, high = 0;
    size_t count = 0;
};

Spread spread_of(std::vector<double> values)
{
    Spread spread;
    spread.count = values.size();
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

std::string format_spread(const Spread& spread, int decimals)
{
    if (spread.count == 0)
        return "-";
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]", decimals, spread.median, decimals, spread.low, decimals,
                  spread.high);
    return text;
}

template <typename Pick>
Spread figure(const std::vector<Sample>& samples, Pick pick)
{
    std::vector<double> values;
    for (auto& sample : samples)
        if (auto value = pick(sample))
            values.push_back(*value);
    return spread_of(values);
}

void print_row(const char* label, const Spread& shell, const Spread& bare, int decimals, const char* target,
               std::optional<double> limit)
{
    std::string ratio = "-", verdict;
    if (shell.count && bare.count && bare.median > 0) {
        double value = shell.median / bare.median;
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value);
        ratio = text;
        if (limit)
            verdict = value <= *limit ? "  ok" : "  MISSED";
    }
    std::printf("%-40s %-26s %-26s %-7s %s%s\n", label, format_spread(shell, decimals).c_str(),
                format_spread(bare, decimals).c_str(), ratio.c_str(), target, verdict.c_str());
}

// A row whose ratio is the median of per-run ratios (`ratios`), with its spread.
void print_paired_row(const char* label, const Spread& first, const Spread& second, const Spread& ratios,
                      const char* target, double limit)
{
    std::string ratio = "-", verdict;
    if (ratios.count) {
        char text[48];
        std::snprintf(text, sizeof text, "%.3f [%.2f-%.2f]", ratios.median, ratios.low, ratios.high);
        ratio = text;
        verdict = ratios.median <= limit ? "  ok" : "  MISSED";
    }
    std::printf("%-40s %-26s %-26s %s  %s%s\n", label, format_spread(first, 1).c_str(),
                format_spread(second, 1).c_str(), ratio.c_str(), target, verdict.c_str());
}

// The access check's cost per call from the access benchmark (shipped tables, the
// shell's own command from the local page), in ns; nullopt when it cannot run.
std::optional<double> access_check_ns(const fs::path& bench_dir)
{
    fs::path program = bench_dir / ".." / "access" / "access_bench";
    if (!fs::exists(program))
        program = fs::path(QM_BINARY_DIR) / "tests" / "access" / "access_bench";
    if (!fs::exists(program))
        return std::nullopt;
    std::string command = program.string() + " --benchmark_filter=BM_LocalOwnCommand --benchmark_format=json 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char chunk[4096];
    while (size_t got = fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, got);
    pclose(pipe);
    auto document = nlohmann::json::parse(output, nullptr, false);
    if (document.is_discarded() || !document.contains("benchmarks") || document["benchmarks"].empty())
        return std::nullopt;
    auto& entry = document["benchmarks"][0];
    double time = entry.value("cpu_time", 0.0);
    std::string unit = entry.value("time_unit", "ns");
    if (unit == "us")
        time *= 1e3;
    else if (unit == "ms")
        time *= 1e6;
    return time;
}

// A local port nobody listens on, held (bound, not listening) for the whole run:
// the update service's check is refused at once instead of reaching its real feed.
int hold_closed_port(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto number = [&](int& target) {
            if (i + 1 >= argc)
                return false;
            target = std::atoi(argv[++i]);
            return true;
        };
        bool ok = true;
        if (argument == "--runs")
            ok = number(options.runs) && options.runs >= 2;
        else if (argument == "--calls")
            ok = number(options.calls) && options.calls > 0;
        else if (argument == "--warmup")
            ok = number(options.warmup) && options.warmup >= 0;
        else if (argument == "--settle-ms")
            ok = number(options.settle_ms) && options.settle_ms >= 0;
        else if (argument == "--no-window-manager")
            options.window_manager = false;
        else if (argument == "--no-round-trip")
            options.round_trip = false;
        else if (argument == "--verbose")
            options.verbose = true;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr,
                         "usage: engine_bench [--runs N>=2] [--calls N] [--warmup N] [--settle-ms N]\n"
                         "                    [--no-window-manager] [--no-round-trip] [--verbose]\n");
            return std::nullopt;
        }
    }
    return options;
}

// The programs' environment: the driver's without its display and session bus,
// with everything that keeps a run from touching the user's settings or the
// network. The desktop adds its display and bus, each run its own HOME and XDG
// folders.
std::vector<std::string> program_environment(uint16_t closed_port)
{
    static const std::vector<std::string> REPLACED = { "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_DATA_HOME",
                                                       "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                                       "GDK_BACKEND", "NO_AT_BRIDGE", "GTK_A11Y", "GSETTINGS_BACKEND",
                                                       "LIBGL_ALWAYS_SOFTWARE", "ORQ_UPDATE_FEED", "WAYLAND_DISPLAY",
                                                       "MESA_SHADER_CACHE_DIR" };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (std::find(REPLACED.begin(), REPLACED.end(), name) == REPLACED.end())
            environment.push_back(text);
    }
    environment.push_back("GDK_BACKEND=x11");
    environment.push_back("NO_AT_BRIDGE=1");
    environment.push_back("GTK_A11Y=none");
    environment.push_back("GSETTINGS_BACKEND=memory");
    environment.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    environment.push_back("ORQ_UPDATE_FEED=https://127.0.0.1:" + std::to_string(closed_port) + "/latest.json");
    return environment;
}

void print_run(const Options& options, int round, const Program& program, const Sample& sample)
{
    std::printf("  run %2d %-5s first paint %7.1f ms  finished %7.1f ms  VmHWM %6.1f MiB  Pss %6.1f MiB", round + 1,
                program.name.c_str(), sample.first_paint_ms, find_value(sample.marks_ms, "finished").value_or(0),
                sample.usage.hwm_mib, sample.usage.pss_mib.value_or(0));
    for (auto& [name, us] : sample.round_trip_us)
        std::printf("  %s %.1f us", name.c_str(), us);
    std::printf("%s\n", round == 0 ? "  (warm-up)" : "");
    if (options.verbose) {
        std::printf("         tree:");
        for (auto& process : sample.usage.processes)
            std::printf(" [%s MiB]", process.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

// The runs, shell samples into samples[0] and bare ones into samples[1]; a failure
// message, empty when every run went through.
std::string run_rounds(const Options& options, Runner& runner, const Program (&programs)[2],
                       std::vector<Sample> (&samples)[2])
{
    for (int round = 0; round < options.runs; ++round) {
        // Alternate which program goes first, so a drift of the machine's load
        // falls on both alike.
        for (int k = 0; k < 2; ++k) {
            int which = (round + k) % 2;
            RunResult result = runner.run(programs[which]);
            if (!result.sample)
                return programs[which].name + ", run " + std::to_string(round + 1) + ": " + result.failure;
            print_run(options, round, programs[which], *result.sample);
            if (round > 0)
                samples[which].push_back(*result.sample);
        }
    }
    return {};
}

void print_figures(const Options& options, const std::vector<Sample>& shell, const std::vector<Sample>& bare)
{
    auto first_paint = [](const Sample& sample) { return std::optional<double>(sample.first_paint_ms); };
    auto mark = [](const char* name) {
        return [name](const Sample& sample) { return find_value(sample.marks_ms, name); };
    };
    auto hwm = [](const Sample& sample) { return std::optional<double>(sample.usage.hwm_mib); };
    auto pss = [](const Sample& sample) { return sample.usage.pss_mib; };
    auto rss = [](const Sample& sample) { return std::optional<double>(sample.usage.rss_mib); };
    auto cpu = [](const Sample& sample) { return std::optional<double>(sample.usage.cpu_ms); };
    auto processes = [](const Sample& sample) { return std::optional<double>(double(sample.usage.processes.size())); };
    auto trip = [](const char* name) {
        return [name](const Sample& sample) { return find_value(sample.round_trip_us, name); };
    };

    std::printf("%-40s %-26s %-26s %-7s %s\n", "", "shell", "bare", "ratio", "target");
    print_row("start -> first paint (ms)", figure(shell, first_paint), figure(bare, first_paint), 1, "<= 1.05", 1.05);
    for (auto [name, label] : MARKS)
        print_row(label, figure(shell, mark(name)), figure(bare, mark(name)), 1, "", std::nullopt);
    print_row("peak memory, sum VmHWM (MiB)", figure(shell, hwm), figure(bare, hwm), 1, "<= 1.05", 1.05);
    print_row("memory, sum Pss (MiB)", figure(shell, pss), figure(bare, pss), 1, "<= 1.05", 1.05);
    print_row("memory, sum VmRSS (MiB)", figure(shell, rss), figure(bare, rss), 1, "", std::nullopt);
    print_row("CPU time of the tree (ms)", figure(shell, cpu), figure(bare, cpu), 0, "", std::nullopt);
    print_row("processes in the tree", figure(shell, processes), figure(bare, processes), 0, "", std::nullopt);
    if (!options.round_trip)
        return;
    std::printf("round trip, %d calls, median of 200-call blocks (us/call)\n", options.calls);
    // Paired: the shell's page times the bridge and a bare script message in turns,
    // block by block, so the two share the run's conditions; the ratio is taken per
    // run. The rows after it compare medians across the two programs.
    auto bridge_per_message = [&](const Sample& sample) -> std::optional<double> {
        auto bridge = trip("bridge-invoke")(sample), message = trip("script-message")(sample);
        if (!bridge || !message || *message <= 0)
            return std::nullopt;
        return *bridge / *message;
    };
    print_paired_row("  bridge / script message, same page", figure(shell, trip("bridge-invoke")),
                     figure(shell, trip("script-message")), figure(shell, bridge_per_message), "<= 1.2", 1.2);
    print_row("  bridge invoke / bare script message", figure(shell, trip("bridge-invoke")),
              figure(bare, trip("script-message")), 1, "", std::nullopt);
    print_row("  bridge invoke / bare scheme fetch", figure(shell, trip("bridge-invoke")),
              figure(bare, trip("scheme-fetch")), 1, "", std::nullopt);
}

} // namespace

int main(int argc, char** argv)
{
    auto parsed = parse_options(argc, argv);
    if (!parsed)
        return 2;
    const Options options = *parsed;
    std::signal(SIGPIPE, SIG_IGN);
    // Orphaned WebKit processes come back to the driver, which waits for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    fs::path bench_dir = fs::canonical("/proc/self/exe").parent_path();
    const Program programs[2] = { { "shell", bench_dir / "shell_webview" }, { "bare", bench_dir / "bare_webview" } };
    for (auto& program : programs) {
        if (!fs::exists(program.path)) {
            std::fprintf(stderr, "engine_bench: %s is missing; build it first\n", program.path.c_str());
            return 1;
        }
    }

    char scratch_pattern[] = "/tmp/qm-engine-bench-desktop-XXXXXX";
    if (!mkdtemp(scratch_pattern)) {
        std::fprintf(stderr, "engine_bench: cannot make a temporary folder\n");
        return 1;
    }
    fs::path scratch = scratch_pattern;
    uint16_t closed_port = 0;
    int port_fd = hold_closed_port(closed_port);

    std::string load_before = load_average();
    std::string failure;
    std::vector<Sample> samples[2];
    if (port_fd < 0) {
        failure = "cannot reserve a local port";
    } else {
        Desktop desktop(scratch);
        failure = desktop.start(options.window_manager, program_environment(closed_port));
        if (failure.empty()) {
            std::printf("engine_bench: %d runs of each program (first discarded), display %s%s, load %s\n",
                        options.runs, desktop.display().c_str(), options.window_manager ? " with openbox" : "",
                        load_before.c_str());
            Runner runner(options, desktop.environment());
            failure = run_rounds(options, runner, programs, samples);
        }
        close(port_fd);
    }
    // Whatever the desktop's processes left behind came back to the driver.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    if (!failure.empty()) {
        std::fprintf(stderr, "engine_bench: %s\n", failure.c_str());
        return 1;
    }

    std::printf("\nmedian [min-max] over %zu runs each; load before %s, after %s; %u CPUs\n", samples[0].size(),
                load_before.c_str(), load_average().c_str(), std::thread::hardware_concurrency());
    print_figures(options, samples[0], samples[1]);
    if (auto access = access_check_ns(bench_dir))
        std::printf("access check per call (access_bench BM_LocalOwnCommand): %.0f ns\n", *access);
    else
        std::printf("access check per call: access_bench not found or failed\n");
    return 0;
}
