/*
 * Registers the help and completion commands on the command tree, together with their run actions.
 * Help walks down from the root, one typed word for each level, and prints the text of the command
 * it ends at; completion prints a script generated from the tree. The actions hold the tree by
 * reference, so it must outlive them, and they read it when they run, so commands registered later
 * are covered too.
 */
#include <cstdint>

#include <fmt/format.h>

#include "base/host_text.h"
#include "cli/internal/command_tree.h"
#include "cli/internal/console.h"
#include "cli/internal/exit_codes.h"

namespace orvane::cli::internal {
namespace {

constexpr const char* kLong =
    "Help provides help for any command in the application.\n"
    "Simply type orvane-provision help [path to command] for full details.";

// Println ends the line itself, so one newline is dropped to avoid a blank line at the end. A text
// ending in two keeps the first.
std::string trimNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// "help completion bash" goes from the root to completion to bash; with no words the loop is
// skipped and the root's own help is printed.
int runHelp(CommandTree& tree, const CLI::App& cmd) {
  const CLI::App* target = &tree.root();
  for (const auto& word : tree.Args(&cmd)) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : tree.Subcommands(*target)) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      // Shows the whole typed path, not just the word that failed, and escapes it because it is
      // the user's text.
      Println(
          fmt::format("Unknown help topic [`{}`]",
                      base::EscapeHostText(fmt::format("{}", fmt::join(tree.Args(&cmd), " ")), SIZE_MAX)));
      // Searches the level where the walk stopped. The text begins with a newline, which substr(1)
      // drops; the test for empty comes first, as substr(1) would throw on an empty string.
      if (std::string suggestions = tree.Suggestions(*target, word); !suggestions.empty())
        Println(trimNewline(suggestions.substr(1)));
      Println(trimNewline(tree.Usage(tree.root())));
      // An unknown topic still ends with exit code 0.
      return ExitOK;
    }
    target = next;
  }
  Println(trimNewline(tree.Help(*target)));
  return ExitOK;
}

// Any name other than bash and zsh gets the fish script; the three names registered below are the
// only ones passed. The script goes out through fputs, which adds no newline of its own.
int runCompletion(CommandTree& tree, const std::string& shell) {
  if (shell == "bash") {
    std::fputs(BashCompletion(tree).c_str(), stdout);
  } else if (shell == "zsh") {
    std::fputs(ZshCompletion(tree).c_str(), stdout);
  } else {
    std::fputs(FishCompletion(tree).c_str(), stdout);
  }
  std::fflush(stdout);
  return ExitOK;
}

}  // namespace

void addHelpCommand(CommandTree& tree) {
  CommandInfo info;
  info.use = "help [command]";
  info.longHelp = kLong;
  info.args = CommandInfo::Args::Commands;
  info.run = [&tree](const CLI::App& cmd) { return runHelp(tree, cmd); };
  tree.AddCommand(tree.root(), "help", "Help about any command", std::move(info));
}

void addCompletionCommand(CommandTree& tree) {
  CommandInfo info;
  // No run action is set, so "completion" without a shell prints its help.
  info.longHelp =
      "Generate the autocompletion script for orvane-provision for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  CLI::App* completion =
      tree.AddCommand(tree.root(), "completion", "Generate the autocompletion script for the specified shell",
                      std::move(info));
  struct Shell {
    const char* name;
    const char* howTo;
  };
  const Shell shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n"
       "  source <(orvane-provision completion bash)\n\n"
       "To load completions for every new session, run once:\n\n"
       "  orvane-provision completion bash > /etc/bash_completion.d/orvane-provision"},
      {"zsh",
       "To load completions in your current shell session:\n\n"
       "  source <(orvane-provision completion zsh)\n\n"
       "To load completions for every new session, write the script to a\n"
       "directory of your $fpath as _orvane-provision:\n\n"
       "  orvane-provision completion zsh > \"${fpath[1]}/_orvane-provision\""},
      {"fish",
       "To load completions in your current shell session:\n\n"
       "  orvane-provision completion fish | source\n\n"
       "To load completions for every new session, run once:\n\n"
       "  orvane-provision completion fish > ~/.config/fish/completions/orvane-provision.fish"},
  };
  for (const auto& shell : shells) {
    CommandInfo sub;
    std::string name = shell.name;
    sub.longHelp =
        fmt::format("Generate the autocompletion script for the {} shell.\n\n{}", name, shell.howTo);
    // Takes the name by value, because the action runs long after this loop's variables are gone.
    sub.run = [&tree, name](const CLI::App&) { return runCompletion(tree, name); };
    tree.AddCommand(*completion, name, fmt::format("Generate the autocompletion script for {}", name),
                    std::move(sub));
  }
}

}  // namespace orvane::cli::internal
