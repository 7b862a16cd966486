// The house's C++ rules matched inside clang, while it compiles a unit: the clang-query script
// of scripts/lintkit/cpp_rules.py (its `let` values and its `match` commands), run on the unit's
// syntax tree once it is parsed, so that scripts/lint need not parse the unit a second time.
//
// Loaded with -fplugin=<this library>, given the script and its key:
//   -fplugin-arg-house_matcher-queries=<file>  -fplugin-arg-house_matcher-key=<key>
//   -fplugin-arg-house_matcher-root=<the checkout's folder>
// Each match's bound nodes are written beside the unit's object, as <object>.house: JSON
// {"key", "directory", "read": {file: SHA-256 of its content}, "matches": [[[file, line, column,
// name], ...], ...]}, at the places clang-query's own notes name (a node's first token, where a
// macro's argument was spelled or the macro used). "read" holds every file of the checkout the
// parse read, as it read it, so that a reader can tell whether the matches still stand. The file takes its name only once whole; a unit that does not compile, or a
// compile with no object, writes none. A script that cannot be read stops the compile.

#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/ParentMapContext.h>
#include <clang/ASTMatchers/ASTMatchFinder.h>
#include <clang/ASTMatchers/Dynamic/Diagnostics.h>
#include <clang/ASTMatchers/Dynamic/Parser.h>
#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/SourceManager.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendPluginRegistry.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/JSON.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Path.h>
#include <llvm/Support/SHA256.h>
#include <llvm/Support/raw_ostream.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace dyn = clang::ast_matchers::dynamic;
using clang::ast_matchers::MatchFinder;

/// Each match's bound nodes, as clang-query's notes would place them.
class Collect : public MatchFinder::MatchCallback {
 public:
  llvm::json::Array matches;

  void run(const MatchFinder::MatchResult& result) override {
    const clang::SourceManager& sm = *result.SourceManager;
    llvm::json::Array bound;
    for (const auto& [name, node] : result.Nodes.getMap()) {
      clang::CharSourceRange range = clang::CharSourceRange::getTokenRange(node.getSourceRange());
      if (!range.isValid()) {
        continue;
      }
      clang::PresumedLoc at = sm.getPresumedLoc(sm.getFileLoc(range.getBegin()));
      if (at.isInvalid()) {
        continue;
      }
      bound.push_back(llvm::json::Array{std::string(at.getFilename()), at.getLine(), at.getColumn(), name});
    }
    matches.push_back(std::move(bound));
  }
};

/// A line of the script less its leading and trailing blanks.
llvm::StringRef trimmed(llvm::StringRef line) { return line.trim(" \t\r"); }

/// Reads the script into `finder`'s matchers (kept alive in `kept`); the reason when it cannot.
std::string load_script(llvm::StringRef text, MatchFinder& finder, Collect& collect,
                        std::vector<clang::ast_matchers::internal::DynTypedMatcher>& kept) {
  dyn::Parser::NamedValueMap values;
  llvm::SmallVector<llvm::StringRef, 64> lines;
  text.split(lines, '\n');
  for (llvm::StringRef raw : lines) {
    llvm::StringRef line = trimmed(raw);
    if (line.empty() || line.startswith("#")) {
      continue;
    }
    auto [command, rest] = line.split(' ');
    rest = trimmed(rest);
    dyn::Diagnostics error;
    if (command == "set") {
      // the script's settings are those this runner has: notes as output, the root unbound,
      // the tree walked as it is
      if (rest != "output diag" && rest != "bind-root false" && rest != "traversal AsIs") {
        return "a setting it does not keep: " + rest.str();
      }
    } else if (command == "let") {
      auto [name, code] = rest.split(' ');
      dyn::VariantValue value;
      if (!dyn::Parser::parseExpression(code, nullptr, &values, &value, &error)) {
        return "let " + name.str() + ": " + error.toStringFull();
      }
      values[name.str()] = value;
    } else if (command == "match") {
      llvm::Optional<clang::ast_matchers::internal::DynTypedMatcher> matcher =
          dyn::Parser::parseMatcherExpression(rest, nullptr, &values, &error);
      if (!matcher) {
        return "match: " + error.toStringFull();
      }
      kept.push_back(*matcher);
      if (!finder.addDynamicMatcher(kept.back(), &collect)) {
        return "match: a matcher of a node it cannot walk to";
      }
    } else {
      return "a command it does not know: " + command.str();
    }
  }
  return {};
}

class Consumer : public clang::ASTConsumer {
 public:
  Consumer(clang::CompilerInstance& ci, std::string queries, std::string key, std::string root)
      : ci_(ci), queries_(std::move(queries)), key_(std::move(key)), root_(std::move(root)) {}

  void HandleTranslationUnit(clang::ASTContext& context) override {
    clang::DiagnosticsEngine& diags = ci_.getDiagnostics();
    const std::string& object = ci_.getFrontendOpts().OutputFile;
    if (diags.hasErrorOccurred() || object.empty() || object == "-") {
      return;
    }
    llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> script = llvm::MemoryBuffer::getFile(queries_);
    if (!script) {
      fail("cannot read the house's queries " + queries_ + ": " + script.getError().message());
      return;
    }
    MatchFinder finder;
    Collect collect;
    std::vector<clang::ast_matchers::internal::DynTypedMatcher> kept;
    kept.reserve(64);
    if (std::string why = load_script((*script)->getBuffer(), finder, collect, kept); !why.empty()) {
      fail("the house's queries " + queries_ + ": " + why);
      return;
    }
    context.getParentMapContext().setTraversalKind(clang::TK_AsIs);
    finder.matchAST(context);

    llvm::SmallString<256> directory;
    if (!ci_.getFileSystemOpts().WorkingDir.empty()) {
      directory = ci_.getFileSystemOpts().WorkingDir;
    } else if (std::error_code e = llvm::sys::fs::current_path(directory)) {
      fail("cannot tell the folder it compiles in: " + e.message());
      return;
    }
    llvm::json::Object read;
    clang::SourceManager& sm = context.getSourceManager();
    for (auto it = sm.fileinfo_begin(); it != sm.fileinfo_end(); ++it) {
      const clang::FileEntry* file = it->first;
      llvm::SmallString<256> path(file->tryGetRealPathName());
      if (path.empty()) {
        path = file->getName();
        llvm::sys::fs::make_absolute(directory, path);
        llvm::sys::path::remove_dots(path, /*remove_dot_dot=*/true);
      }
      if (!llvm::StringRef(path).startswith(root_)) {
        continue;
      }
      llvm::Optional<llvm::MemoryBufferRef> content = sm.getMemoryBufferForFileOrNone(file);
      if (!content) {
        fail("cannot read again what it parsed: " + path.str().str());
        return;
      }
      std::array<uint8_t, 32> digest = llvm::SHA256::hash(llvm::arrayRefFromStringRef(content->getBuffer()));
      read[std::string(path.str())] = llvm::toHex(digest, /*LowerCase=*/true);
    }
    llvm::json::Object out{{"key", key_}, {"directory", std::string(directory.str())}, {"read", std::move(read)},
                           {"matches", std::move(collect.matches)}};
    write(object + ".house", llvm::json::Value(std::move(out)));
  }

 private:
  void fail(const std::string& why) {
    clang::DiagnosticsEngine& diags = ci_.getDiagnostics();
    diags.Report(diags.getCustomDiagID(clang::DiagnosticsEngine::Error, "house matcher: %0")) << why;
  }

  /// Writes `value` at `path` through a file of its own in the same folder, which then takes the
  /// name: a reader finds the whole file or none.
  void write(const std::string& path, const llvm::json::Value& value) {
    llvm::SmallString<256> model(path);
    model += ".%%%%%%";
    int fd = -1;
    llvm::SmallString<256> temp;
    if (std::error_code e = llvm::sys::fs::createUniqueFile(model, fd, temp)) {
      fail("cannot write its matches beside " + path + ": " + e.message());
      return;
    }
    {
      llvm::raw_fd_ostream os(fd, /*shouldClose=*/true);
      os << value;
      os.close();
      if (os.has_error()) {
        std::string why = os.error().message();
        os.clear_error();
        llvm::sys::fs::remove(temp);
        fail("cannot write its matches beside " + path + ": " + why);
        return;
      }
    }
    if (std::error_code e = llvm::sys::fs::rename(temp, path)) {
      llvm::sys::fs::remove(temp);
      fail("cannot write its matches beside " + path + ": " + e.message());
    }
  }

  clang::CompilerInstance& ci_;
  std::string queries_;
  std::string key_;
  std::string root_;  // with its last separator
};

class Action : public clang::PluginASTAction {
 protected:
  std::unique_ptr<clang::ASTConsumer> CreateASTConsumer(clang::CompilerInstance& ci, llvm::StringRef) override {
    return std::make_unique<Consumer>(ci, queries_, key_, root_);
  }

  bool ParseArgs(const clang::CompilerInstance& ci, const std::vector<std::string>& args) override {
    for (const std::string& arg : args) {
      llvm::StringRef a(arg);
      if (a.consume_front("queries=")) {
        queries_ = a.str();
      } else if (a.consume_front("key=")) {
        key_ = a.str();
      } else if (a.consume_front("root=")) {
        root_ = a.rtrim('/').str() + "/";
      } else {
        clang::DiagnosticsEngine& diags = ci.getDiagnostics();
        diags.Report(diags.getCustomDiagID(clang::DiagnosticsEngine::Error, "house matcher: an argument it does "
                                           "not know: %0")) << arg;
        return false;
      }
    }
    if (queries_.empty() || key_.empty() || root_.empty()) {
      clang::DiagnosticsEngine& diags = ci.getDiagnostics();
      diags.Report(diags.getCustomDiagID(clang::DiagnosticsEngine::Error,
                                         "house matcher: give it queries=<file>, key=<key> and root=<folder>"));
      return false;
    }
    return true;
  }

  ActionType getActionType() override { return AddBeforeMainAction; }

 private:
  std::string queries_;
  std::string key_;
  std::string root_;
};

}  // namespace

static clang::FrontendPluginRegistry::Add<Action> registered("house_matcher", "the house's C++ rules, matched");
