/*
 * Builds the CLI11 command tree and turns a command line into help, an error or the run of a
 * command. The constructor sets up the root and then has the commands register themselves; tables
 * keyed by App or Option pointer hold what is kept beside the parser, such as callbacks, long
 * help, plain words and completion values. Execute parses, finds the chosen command and returns
 * its callback's result as the exit code. Help, version and parser errors leave the parse as
 * exceptions, so no callback runs after them. Usage and Help are built from the same tables on
 * each call.
 */
#include "cli/internal/command_tree.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/host_text.h"
#include "base/text.h"
#include "cli/internal/console.h"
#include "cli/internal/exit_codes.h"
#include "settings/settings.h"

namespace orvane::cli::internal {
namespace {

constexpr const char* kRootName = "orvane-provision";

constexpr const char* kRootShort =
    "Automate Kelmora\u2122 deployment: GPU info collection and batch license management";

constexpr const char* kRootLong =
    R"(Orvane Provision automates Kelmora™ hardware and license management across multiple hosts.

OVERVIEW:
  This tool collects GPU information from remote hosts, filters devices by
  model or PCIe slot, and applies licenses to them in bulk.

QUICK START:
  1. Generate a configuration template:
     orvane-provision init-config -o config.yml

  2. Collect GPU information:
     orvane-provision collect-hardware-info -i config.yml -o hardware.csv

  3. Prepare license mappings:
     Edit hardware.csv or create licenses.csv with GPU IDs and license keys

  4. Apply licenses:
     orvane-provision apply-license licenses.csv -i config.yml

FEATURES:
  • Collect GPU serial numbers and UUIDs from remote hosts
  • Filter by GPU model (T400, T1000, A100, etc.) and PCIe slot
  • Batch license application with automatic fallback identification
  • Timestamped reports for audit trails
  • Support for IP ranges and per-host credential overrides

CONFIGURATION:
  Every command works from a YAML configuration file that lists the hosts
  and their connection settings. Use 'init-config' to generate a documented
  template.

REPORTS:
  Results are saved in the 'reports/' directory with timestamps and hash identifiers.
  Report filename format: YYYYMMDD_HHMMSS_{command}_{hash}.txt
  Example: 20260122_114042_collect-hardware-info_3c4a9485.txt

  Host states in a report:
    Success    - completed successfully
    Failed     - encountered errors (the reason is in the report)
    Completed  - already done, no action needed
    Cancelled  - did not complete (time-out or fail-fast)

Use "orvane-provision <command> --help" for more information about a command.)";

// The first long name, or an empty text for an option that has none; it serves both as sort key
// and as the printed name.
std::string lastLong(const CLI::Option& opt) {
  const auto& l = opt.get_lnames();
  return l.empty() ? std::string() : l.front();
}

// Positional options are the "command" and "args" collectors that take plain words; they are kept
// out of the help.
bool isCatchAll(const CLI::Option* opt) { return !opt->nonpositional(); }

// A default is shown only when it says something: not for an empty text or a 0.
std::string defaultNote(const CLI::Option& opt) {
  // An option that takes no value is a plain flag and has no default worth printing.
  if (opt.get_items_expected_max() == 0) return "";
  std::string d = opt.get_default_str();
  if (d.empty() || d == "0") return "";
  // Only texts are quoted: --id-field shows (default "serial"), while a number would stand bare.
  if (opt.get_type_name() == kTypeString) return fmt::format(" (default \"{}\")", d);
  return fmt::format(" (default {})", d);
}

}  // namespace

CommandTree::CommandTree(std::string configExample)
    : configExample_(std::move(configExample)), root_(kRootShort, kRootName) {
  root_.set_help_flag("-h,--help", "help for orvane-provision");
  root_.set_version_flag("-v,--version", fmt::format("Orvane Provision version {}", settings::Version),
                         "version for orvane-provision");
  // One command per run; later words are that command's arguments.
  root_.require_subcommand(0, 1);
  // The parser keeps a reference to the vector it fills. Holding the vector through a pointer
  // keeps its address fixed while the table grows with later commands.
  auto& rootArgs = args_[&root_];
  rootArgs = std::make_unique<std::vector<std::string>>();
  // Takes any number of words, so an unknown command name lands here instead of raising a parser
  // error, and Execute can answer it with suggestions.
  root_.add_option("command", *rootArgs)->expected(0, -1);
  // The root gets no run callback, which is how Execute knows to answer a bare call with the help
  // text.
  CommandInfo rootInfo;
  rootInfo.use = kRootName;
  rootInfo.longHelp = kRootLong;
  rootInfo.args = CommandInfo::Args::None;
  infos_.emplace(&root_, std::move(rootInfo));

  // The commands attach to the finished root. Their order here does not show in the help, as
  // Subcommands sorts by name.
  addApplyLicenseCommand(*this);
  addCollectHardwareInfoCommand(*this);
  addInitConfigCommand(*this);
  addHelpCommand(*this);
  addCompletionCommand(*this);
}

// Creates the command with its help flag, word collector and table entry, and returns it so that
// the caller can add its options. `info` is taken over whole, so its callback and texts must be
// set before the call.
CLI::App* CommandTree::AddCommand(CLI::App& parent, const std::string& name, const std::string& description,
                                  CommandInfo info) {
  CLI::App* cmd = parent.add_subcommand(name, description);
  cmd->set_help_flag("-h,--help", "help for " + name);
  cmd->require_subcommand(0, 1);
  auto& args = args_[cmd];
  args = std::make_unique<std::vector<std::string>>();
  cmd->add_option("args", *args)->expected(0, -1);
  infos_.emplace(cmd, std::move(info));
  return cmd;
}

void CommandTree::SetCompletionValues(const CLI::Option* opt, std::vector<std::string> values) {
  completions_[opt] = std::move(values);
}

void CommandTree::SetCompletionList(const CLI::Option* opt, std::vector<std::string> items) {
  completions_[opt] = std::move(items);
  // The mark tells a comma-separated list from an option with a single choice; the values
  // themselves share one table.
  listOptions_.insert(opt);
}

bool CommandTree::CompletesList(const CLI::Option* opt) const { return listOptions_.count(opt) != 0; }

void CommandTree::SetCompletionAtFile(const CLI::Option* opt) { atFileOptions_.insert(opt); }

bool CommandTree::CompletesAtFile(const CLI::Option* opt) const { return atFileOptions_.count(opt) != 0; }

const CommandInfo* CommandTree::Info(const CLI::App* cmd) const {
  auto it = infos_.find(cmd);
  return it == infos_.end() ? nullptr : &it->second;
}

const std::vector<std::string>* CommandTree::CompletionValues(const CLI::Option* opt) const {
  auto it = completions_.find(opt);
  return it == completions_.end() ? nullptr : &it->second;
}

const std::vector<std::string>& CommandTree::Args(const CLI::App* cmd) const {
  // A command without an entry gets this empty list. It is static because the method returns a
  // reference, which must stay valid after the call.
  static const std::vector<std::string> kNone;
  auto it = args_.find(cmd);
  return it == args_.end() ? kNone : *it->second;
}

std::string CommandTree::CommandPath(const CLI::App& cmd) const {
  std::vector<std::string> names;
  // Parents are collected from the command upwards and then reversed, which gives
  // "orvane-provision apply-license".
  for (const CLI::App* c = &cmd; c != nullptr; c = c->get_parent()) names.push_back(c->get_name());
  std::reverse(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

std::vector<const CLI::Option*> CommandTree::VisibleOptions(const CLI::App& cmd) const {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (!isCatchAll(opt)) out.push_back(opt);
  }
  std::sort(out.begin(), out.end(),
            [](const CLI::Option* a, const CLI::Option* b) { return lastLong(*a) < lastLong(*b); });
  return out;
}

std::vector<const CLI::App*> CommandTree::Subcommands(const CLI::App& cmd) const {
  std::vector<const CLI::App*> out;
  // An empty filter makes CLI11 return every registered subcommand; the call without arguments,
  // used by `chosen`, returns those met in the parse.
  std::function<bool(const CLI::App*)> all;
  for (const CLI::App* sub : cmd.get_subcommands(all)) out.push_back(sub);
  std::sort(out.begin(), out.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return out;
}

std::string CommandTree::Usage(const CLI::App& cmd) const {
  const CommandInfo* info = Info(&cmd);
  std::string path = CommandPath(cmd);
  auto subs = Subcommands(cmd);
  std::string out = "Usage:\n";
  // `use` starts with the command's own name, so only the parent's path is put before it. A
  // command below the root that has subcommands but no callback gets no "[flags]" line, just the
  // "[command]" one.
  if (info != nullptr && info->run) {
    std::string use = info->use.empty() ? cmd.get_name() : info->use;
    std::string parentPath = cmd.get_parent() ? CommandPath(*cmd.get_parent()) + " " : "";
    out += fmt::format("  {}{} [flags]\n", parentPath, use);
  } else if (subs.empty() || cmd.get_parent() == nullptr) {
    out += fmt::format("  {} [flags]\n", path);
  }
  if (!subs.empty()) out += fmt::format("  {} [command]\n", path);

  if (!subs.empty()) {
    size_t width = 0;
    // The longest name sets the column, and one more blank than the format's own keeps the
    // descriptions two blanks away from it.
    for (const auto* s : subs) width = std::max(width, s->get_name().size());
    out += "\nAvailable Commands:\n";
    for (const auto* s : subs)
      out += fmt::format("  {:<{}} {}\n", s->get_name(), width + 1, s->get_description());
  }

  auto opts = VisibleOptions(cmd);
  if (!opts.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    size_t width = 0;
    for (const auto* o : opts) {
      // Four blanks take the place of "-x, ", so that the long names line up whether or not an
      // option has a short one.
      std::string left = o->get_snames().empty() ? "    " : fmt::format("-{}, ", o->get_snames().front());
      left += "--" + lastLong(*o);
      if (o->get_items_expected_max() > 0) left += " " + o->get_type_name();
      width = std::max(width, left.size());
      // The rows are built before any is printed, because the column width is known only after the
      // last one.
      rows.emplace_back(left, o->get_description() + defaultNote(*o));
    }
    out += "\nFlags:\n";
    for (const auto& [left, right] : rows) out += fmt::format("  {:<{}}   {}\n", left, width, right);
  }

  if (!subs.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", path);
  }
  return out;
}

std::string CommandTree::Help(const CLI::App& cmd) const {
  const CommandInfo* info = Info(&cmd);
  // Falls back to the short description when there is no long help. Trailing newlines are then cut
  // so that one blank line stands before the usage text.
  std::string top = info != nullptr && !info->longHelp.empty() ? info->longHelp : cmd.get_description();
  while (!top.empty() && top.back() == '\n') top.pop_back();
  return top + "\n\n" + Usage(cmd);
}

std::string CommandTree::Suggestions(const CLI::App& cmd, std::string_view typed) const {
  // Two edits, as a typo is most often one or two keys.
  constexpr size_t kMaxEdits = 2;
  const std::string lowered = base::ToLower(typed);
  std::string out;
  for (const CLI::App* sub : Subcommands(cmd)) {
    const std::string name = base::ToLower(sub->get_name());
    // Each name starts with an empty text, so without this stop an empty word would bring up every
    // command.
    if (lowered.empty()) break;
    // A prefix counts however long the rest is: "init" finds init-config, seven letters away.
    // Otherwise "aply-license" is one edit from apply-license, and a result of 3 means more than
    // two edits.
    if (name.starts_with(lowered) || base::EditDistance(lowered, name, kMaxEdits) <= kMaxEdits)
      out += fmt::format("\t{}\n", sub->get_name());
  }
  return out.empty() ? out : "\nDid you mean this?\n" + out;
}

// The answer for commands without an error handler of their own: message and usage go through
// Eprintln, and the code is ExitFailure, not ExitInvalidInput.
int CommandTree::parserError(const CLI::App& cmd, const std::string& message) {
  std::string usage = Usage(cmd);
  if (!usage.empty() && usage.back() == '\n') usage.pop_back();
  // The parser's message quotes the argument it refused.
  Eprintln("Error: " + base::EscapeHostText(message, SIZE_MAX));
  Eprintln(usage);
  return ExitFailure;
}

namespace {

// The command the parser ended in: the root or the chain of chosen subcommands.
CLI::App* chosen(CLI::App& root) {
  // Needs a parse to have run, even one that threw; before it, the list is empty and the root is
  // returned.
  CLI::App* cur = &root;
  while (!cur->get_subcommands().empty()) cur = cur->get_subcommands().front();
  return cur;
}

}  // namespace

int CommandTree::Execute(int argc, const char* const* argv) {
  try {
    // CLI11's help and version exceptions derive from ParseError, so their handlers have to stand
    // before the general one, or --help would be reported as an error.
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::string help = Help(*chosen(root_));
    if (!help.empty() && help.back() == '\n') help.pop_back();
    Println(help);
    return ExitOK;
  } catch (const CLI::CallForAllHelp&) {
    std::string help = Help(*chosen(root_));
    if (!help.empty() && help.back() == '\n') help.pop_back();
    Println(help);
    return ExitOK;
  } catch (const CLI::CallForVersion& v) {
    Println(v.what());
    return ExitOK;
  } catch (const CLI::ParseError& e) {
    CLI::App* cmd = chosen(root_);
    const CommandInfo* info = Info(cmd);
    // A command with its own handler decides on both the message and the exit code.
    if (info != nullptr && info->onFlagError) return info->onFlagError(*cmd, e);
    return parserError(*cmd, e.what());
  }

  CLI::App* cmd = chosen(root_);
  const auto& rootArgs = Args(&root_);
  // Words collected by the root with no subcommand chosen mean that the first one is no known
  // command.
  if (cmd == &root_ && !rootArgs.empty()) {
    Eprintln(fmt::format("Error: unknown command \"{}\" for \"{}\"", base::EscapeHostText(rootArgs.front()),
                         kRootName));
    // The suggestions end with a newline, which is removed before printing; when no name is close
    // enough the block is left out.
    if (std::string suggestions = Suggestions(root_, rootArgs.front()); !suggestions.empty()) {
      suggestions.pop_back();
      Eprintln(suggestions);
      Eprintln("");
    }
    Eprintln(fmt::format("Run '{} --help' for usage.", kRootName));
    return ExitFailure;
  }
  const CommandInfo* info = Info(cmd);
  // A command without a callback is not an error: its help is printed and the exit code is ExitOK.
  if (info == nullptr || !info->run) {
    std::string help = Help(*cmd);
    if (!help.empty() && help.back() == '\n') help.pop_back();
    Println(help);
    return ExitOK;
  }
  return info->run(*cmd);
}

}  // namespace orvane::cli::internal
