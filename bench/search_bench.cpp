// The grep and find tools over a generated tree of about 50,000 files and
// 1 GB (TAVRIN_SEARCH_BENCH_MB and TAVRIN_SEARCH_BENCH_FILES scale it),
// and over real trees of the system, read in place: the C and C++ headers,
// the compiler's directory (executables, static archives, object files and
// headers, several of them many MB), the package documentation (compressed
// change logs, licence texts of several MB, HTML) and the fonts.
// TAVRIN_SEARCH_BENCH_TREES (colon-separated) replaces that list; trees that
// do not exist are left out. Each case runs beside ripgrep, single-threaded,
// on the same tree in the same run: `rg -j1 -n --hidden` and
// `rg --files -j1 --hidden`. The ripgrep cases are skipped with a message
// when rg is not installed. The generated tree is kept in the system's
// temporary directory and reused by later runs. Every tree is read once
// before its first case, and each pair runs in alternating order, so that
// neither side always meets a cold page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/find.hpp"
#include "agent/tools/grep.hpp"
#include "platform/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tavrin_platform::Json;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Source-like text: lines of words, a rare marker planted in a few files.
std::string word_pool(std::mt19937_64& rng) {
  static const char* words[] = {"const", "auto", "return", "value", "struct", "template", "namespace", "if",
                                "else", "for", "while", "std::string", "buffer", "size_t", "result", "error",
                                "file", "path", "count", "index", "//", "{", "}", "(", ")", "=", "+", "->"};
  std::string pool;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1), width(3, 14);
  while (pool.size() < (8u << 20)) {
    std::size_t n = width(rng);
    pool.append(2 * (n % 4), ' ');
    for (std::size_t i = 0; i < n; ++i) {
      if (i) pool.push_back(' ');
      pool += words[pick(rng)];
    }
    pool.push_back('\n');
  }
  return pool;
}

const fs::path& tree() {
  static const fs::path root = [] {
    const std::size_t mb = env_size("TAVRIN_SEARCH_BENCH_MB", 1024);
    const std::size_t files = env_size("TAVRIN_SEARCH_BENCH_FILES", 50000);
    fs::path dir = fs::temp_directory_path() / fmt::format("tavrin-search-bench-{}-{}", files, mb);
    if (fs::exists(dir / ".complete")) return dir;
    fs::remove_all(dir);
    std::mt19937_64 rng(42);
    const std::string pool = word_pool(rng);
    const std::size_t per_file = (mb << 20) / files;
    std::uniform_int_distribution<std::size_t> offset(0, pool.size() - 2 * per_file - 1);
    fs::create_directories(dir / ".git");
    std::ofstream(dir / ".gitignore") << "*.log\n";
    for (std::size_t i = 0; i < files; ++i) {
      fs::path sub = dir / fmt::format("d{:02}", i % 50) / fmt::format("s{:02}", (i / 50) % 20);
      if (i < 1000) fs::create_directories(sub);
      const char* ext = i % 97 == 0 ? ".log" : (i % 13 == 0 ? ".hpp" : ".cpp");
      std::string name = fmt::format("{}f{}{}", i % 31 == 0 ? "." : "", i, ext);
      std::size_t from = offset(rng);
      while (from > 0 && pool[from - 1] != '\n') --from;
      std::string body = pool.substr(from, per_file);
      if (i % 1000 == 7) body += "  auto x = quux_needle_42(value);\n";
      std::ofstream(sub / name, std::ios::binary) << body;
    }
    std::ofstream(dir / ".complete") << "done\n";
    return dir;
  }();
  return root;
}

tavrin_platform::Runtime& runtime() {
  static tavrin_platform::Runtime rt(2);
  return rt;
}

std::string ripgrep() {
  for (const char* dir : {"/usr/bin/rg", "/usr/local/bin/rg"}) {
    if (::access(dir, X_OK) == 0) return dir;
  }
  return "";
}

// Runs rg with its output sent to /dev/null; the exit status 1 means no
// match, which is fine.
bool run_rg(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

// Reads every regular file under `root` once, so the page cache holds the
// tree before either side searches it.
void warm(const fs::path& root) {
  static std::vector<fs::path> warmed;
  if (std::find(warmed.begin(), warmed.end(), root) != warmed.end()) return;
  warmed.push_back(root);
  std::vector<char> buffer(1 << 20);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

template <class ToolT>
void run_tool_in(benchmark::State& state, const fs::path& root, Json args) {
  warm(root);
  ToolT tool(root);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = runtime().block_on(tool.execute("bench", args, {}, [](tavrin_agent::tool::ToolResult) {}));
    if (!out.ok()) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    bytes = out->text_content().size();
    state.SetLabel(out->details.value("summary", ""));
  }
  benchmark::DoNotOptimize(bytes);
}

template <class ToolT>
void run_tool(benchmark::State& state, Json args) {
  run_tool_in<ToolT>(state, tree(), std::move(args));
}

void run_ripgrep_in(benchmark::State& state, const fs::path& root, std::vector<std::string> args) {
  const std::string rg = ripgrep();
  if (rg.empty()) {
    state.SkipWithError("ripgrep (rg) is not installed; run `make bench` as a user who may install packages");
    return;
  }
  warm(root);
  args.insert(args.begin(), rg);
  args.push_back(root.string());
  for (auto _ : state) {
    if (!run_rg(args)) {
      state.SkipWithError("rg failed");
      return;
    }
  }
}

void run_ripgrep(benchmark::State& state, std::vector<std::string> args) {
  run_ripgrep_in(state, tree(), std::move(args));
}

const Json kUnlimited = 1e9;

void BM_GrepLiteral(benchmark::State& s) { run_tool<tavrin_agent::tools::grep::GrepTool>(s, {{"pattern", "quux_needle_42"}, {"limit", kUnlimited}}); }
void BM_RgLiteral(benchmark::State& s) { run_ripgrep(s, {"-j1", "-n", "--hidden", "quux_needle_42"}); }
void BM_GrepRegex(benchmark::State& s) { run_tool<tavrin_agent::tools::grep::GrepTool>(s, {{"pattern", "[a-z]+_needle_[0-9]+\\("}, {"limit", kUnlimited}}); }
void BM_RgRegex(benchmark::State& s) { run_ripgrep(s, {"-j1", "-n", "--hidden", "[a-z]+_needle_[0-9]+\\("}); }
void BM_GrepNoMatch(benchmark::State& s) { run_tool<tavrin_agent::tools::grep::GrepTool>(s, {{"pattern", "zebra"}, {"limit", kUnlimited}}); }
void BM_RgNoMatch(benchmark::State& s) { run_ripgrep(s, {"-j1", "-n", "--hidden", "zebra"}); }
void BM_FindAll(benchmark::State& s) { run_tool<tavrin_agent::tools::find::FindTool>(s, {{"pattern", "*"}, {"limit", kUnlimited}}); }
void BM_RgFiles(benchmark::State& s) { run_ripgrep(s, {"--files", "-j1", "--hidden"}); }

BENCHMARK(BM_GrepLiteral)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RgLiteral)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RgRegex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GrepNoMatch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RgNoMatch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RgFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindAll)->Unit(benchmark::kMillisecond)->Iterations(3);

// The real trees: per tree a common literal, a regex, a text found nowhere
// and the listing, each beside ripgrep.
std::vector<fs::path> real_trees() {
  const char* list = std::getenv("TAVRIN_SEARCH_BENCH_TREES");
  std::string text = list ? list : "/usr/include:/usr/lib/gcc:/usr/share/doc:/usr/share/fonts";
  std::vector<fs::path> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = text.find(':', from);
    if (to == std::string::npos) to = text.size();
    fs::path p = text.substr(from, to - from);
    std::error_code ec;
    if (!p.empty() && fs::is_directory(p, ec)) out.push_back(p);
    from = to + 1;
  }
  return out;
}

const int kRegistered = [] {
  using tavrin_agent::tools::find::FindTool;
  using tavrin_agent::tools::grep::GrepTool;
  struct Case {
    const char* name;
    const char* pattern;
  };
  const Case cases[] = {{"Literal", "License"}, {"Regex", "[A-Z][a-z]+_[A-Z]+[0-9]"}, {"NoMatch", "zebra_quux"}};
  bool ours_first = true;
  for (const auto& root : real_trees()) {
    const std::string label = root.string();
    for (const auto& c : cases) {
      const std::string pattern = c.pattern;
      auto ours = [&] {
        benchmark::RegisterBenchmark(fmt::format("Grep{}:{}", c.name, label).c_str(), [root, pattern](benchmark::State& s) {
          run_tool_in<GrepTool>(s, root, {{"pattern", pattern}, {"limit", kUnlimited}});
        })->Unit(benchmark::kMillisecond)->Iterations(3);
      };
      auto theirs = [&] {
        benchmark::RegisterBenchmark(fmt::format("Rg{}:{}", c.name, label).c_str(), [root, pattern](benchmark::State& s) {
          run_ripgrep_in(s, root, {"-j1", "-n", "--hidden", pattern});
        })->Unit(benchmark::kMillisecond)->Iterations(3);
      };
      if (ours_first) {
        ours();
        theirs();
      } else {
        theirs();
        ours();
      }
      ours_first = !ours_first;
    }
    auto find_all = [&] {
      benchmark::RegisterBenchmark(fmt::format("FindAll:{}", label).c_str(), [root](benchmark::State& s) {
        run_tool_in<FindTool>(s, root, {{"pattern", "*"}, {"limit", kUnlimited}});
      })->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    auto rg_files = [&] {
      benchmark::RegisterBenchmark(fmt::format("RgFiles:{}", label).c_str(), [root](benchmark::State& s) {
        run_ripgrep_in(s, root, {"--files", "-j1", "--hidden"});
      })->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    if (ours_first) {
      find_all();
      rg_files();
    } else {
      rg_files();
      find_all();
    }
    ours_first = !ours_first;
  }
  return 0;
}();

}  // namespace
