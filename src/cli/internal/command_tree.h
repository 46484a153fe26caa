#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace orvane::cli::internal {

// What the program adds to a parser command: its use line, long help, how its
// positional arguments complete, its run action and its flag-error handler.
struct CommandInfo {
  enum class Args { None, Files, Commands };

  std::string use;       // e.g. "init-config -o <output_path>"
  std::string longHelp;  // shown on top of the command's help; the one-line description when empty
  Args args = Args::None;
  // Runs after a successful parse and returns the exit code. Empty: the
  // command prints its help.
  std::function<int(const CLI::App& cmd)> run;
  // Called when the command's flags can't be parsed; returns the exit code.
  // Empty: the parser's message and usage on standard error, exit code 1.
  std::function<int(const CLI::App& cmd, const CLI::Error& err)> onFlagError;
};

// The root command and everything registered below it.
class CommandTree {
 public:
  explicit CommandTree(std::string configExample);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  // Parses the arguments (argv[0] is the program) and runs the chosen command.
  int Execute(int argc, const char* const* argv);

  CLI::App& root() { return root_; }
  const CLI::App& root() const { return root_; }
  const std::string& configExample() const { return configExample_; }

  // A new command below `parent`, with the parser's help flag and a catch-all
  // for positional arguments, which every command accepts.
  CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& description,
                       CommandInfo info);
  // The values a shell offers for this option, with no file-name fallback.
  void SetCompletionValues(const CLI::Option* opt, std::vector<std::string> values);

  // The items of a comma-separated list value (they may hold blanks): the
  // part after the last comma is completed, with no file-name fallback.
  void SetCompletionList(const CLI::Option* opt, std::vector<std::string> items);

  // An option whose value is completed as a file name only after an "@"
  // (the value itself, such as a list of addresses, is not completed).
  void SetCompletionAtFile(const CLI::Option* opt);

  const CommandInfo* Info(const CLI::App* cmd) const;
  const std::vector<std::string>* CompletionValues(const CLI::Option* opt) const;
  bool CompletesAtFile(const CLI::Option* opt) const;
  // True when CompletionValues are the items of a comma-separated list.
  bool CompletesList(const CLI::Option* opt) const;
  // The positional arguments given to the command.
  const std::vector<std::string>& Args(const CLI::App* cmd) const;

  // "orvane-provision collect-hardware-info".
  std::string CommandPath(const CLI::App& cmd) const;
  // The full help text: long help, then the usage block.
  std::string Help(const CLI::App& cmd) const;
  // Usage line, commands, flags and the pointer to --help.
  std::string Usage(const CLI::App& cmd) const;
  // The options shown in help and offered by completion, sorted by long name.
  std::vector<const CLI::Option*> VisibleOptions(const CLI::App& cmd) const;
  // Subcommands sorted by name.
  std::vector<const CLI::App*> Subcommands(const CLI::App& cmd) const;
  // "\nDid you mean this?\n\tNAME\n" for the subcommands of `cmd` that
  // `typed` likely means (it begins their name, or is within two edits of
  // it); empty when none is close.
  std::string Suggestions(const CLI::App& cmd, std::string_view typed) const;

 private:
  int parserError(const CLI::App& cmd, const std::string& message);

  std::string configExample_;
  CLI::App root_;
  std::map<const CLI::App*, CommandInfo> infos_;
  std::map<const CLI::App*, std::unique_ptr<std::vector<std::string>>> args_;
  std::map<const CLI::Option*, std::vector<std::string>> completions_;
  std::set<const CLI::Option*> atFileOptions_;
  std::set<const CLI::Option*> listOptions_;
};

// Registration of each command, in the order the tree adds them.
void addApplyLicenseCommand(CommandTree& tree);
void addCollectHardwareInfoCommand(CommandTree& tree);
void addInitConfigCommand(CommandTree& tree);
void addHelpCommand(CommandTree& tree);
void addCompletionCommand(CommandTree& tree);

// The completion scripts, generated from the tree.
std::string BashCompletion(const CommandTree& tree);
std::string ZshCompletion(const CommandTree& tree);
std::string FishCompletion(const CommandTree& tree);

// Option type names shown in help.
inline constexpr const char* kTypeString = "string";
inline constexpr const char* kTypeInt = "int";

}  // namespace orvane::cli::internal
