// Shell completion scripts generated from the command tree.

#include <functional>

#include <fmt/format.h>

#include "cli/internal/command_tree.h"

namespace orvane::cli::internal {
namespace {

// Builds the text of a bash, zsh or fish completion script, with one public function per shell.
// Each of them walks the tree from the root, parent before child, and turns a command's visible
// options, subcommands and arguments into script text. Bash collects five case lists and sets them
// into one fixed script; zsh gets one function per command, a parent's function calling those of
// its subcommands; fish gets a flat run of `complete` lines with conditions. For an option's value
// all three choose in the same order: comma-separated list, fixed values, @-file, plain file
// names.
struct OptionNames {
  std::vector<std::string> all;  // "-i", "--config"
  bool takesValue = false;
};

// CLI11 keeps names without dashes, so they are put back here: short names first, then long ones.
// An option whose value is optional counts as taking one, because the upper bound of its item
// count is tested; a plain flag has 0 there.
OptionNames names(const CLI::Option& opt) {
  OptionNames n;
  for (const auto& s : opt.get_snames()) n.all.push_back("-" + s);
  for (const auto& l : opt.get_lnames()) n.all.push_back("--" + l);
  n.takesValue = opt.get_items_expected_max() > 0;
  return n;
}

// Pre-order and depth-first. Only what tree.Subcommands returns is visited, so a command it leaves
// out is skipped together with everything below it.
void walk(const CommandTree& tree, const CLI::App& cmd, const std::function<void(const CLI::App&)>& fn) {
  fn(cmd);
  for (const CLI::App* sub : tree.Subcommands(cmd)) walk(tree, *sub, fn);
}

// Single-quoted for sh, bash and fish.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside sh single quotes, so the quote is closed, an escaped one
      // added and the quote opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "'";
  return out;
}

// The borders between items are lost when an item holds a blank. Callers that must keep such items
// whole quote or escape each one before joining.
std::string joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, " ")); }

// The script around the generated case lists: the subcommand, value-option,
// value, words and argument cases, in that order.
constexpr const char* kBashScript = R"BASH(# bash completion for orvane-provision
# Load it with: source <(orvane-provision completion bash)

__orvane_provision_subcommand() {{
    case "$1|$2" in
{}    esac
}}

__orvane_provision_takes_value() {{
    case "$1|$2" in
{}    esac
    return 1
}}

# "@" and a file name; nothing else of such a value is completed.
__orvane_provision_at_file() {{
    local cur="$1"
    [[ "$cur" == @* ]] || return
    compopt -o filenames -o nospace -o nosort 2>/dev/null
    local f
    local -A offered=()
    # The retry lists of earlier runs first, newest first: the usual file
    # to run again on.
    while IFS= read -r f; do
        [[ -n "$f" && "$f" == "${{cur#@}}"* ]] || continue
        offered["$f"]=1
        COMPREPLY+=("@$f")
    done < <(ls -t -- reports/*.retry 2>/dev/null)
    while IFS= read -r f; do
        [[ -n "${{offered[$f]:-}}" ]] && continue
        [[ -d "$f" ]] && f="$f/"
        COMPREPLY+=("@$f")
    done < <(compgen -f -- "${{cur#@}}")
}}

# One item of a comma-separated list: the part after the last comma is
# completed and the items before it are kept. Items may hold blanks: they
# are escaped, or left as they are inside a quote the user opened.
__orvane_provision_list() {{
    local cur="$1" quote='' head='' item v
    shift
    case "$cur" in
        \"*|\'*) quote="${{cur:0:1}}"; cur="${{cur:1}}" ;;
    esac
    if [[ "$cur" == *,* ]]; then head="${{cur%,*}},"; fi
    item="${{cur##*,}}"
    COMPREPLY=()
    for v in "$@"; do
        [[ "$v" == "$item"* ]] || continue
        if [[ -n "$quote" ]]; then
            COMPREPLY+=("$quote$head$v")
        else
            # A comma needs no escape; %q gives it one.
            v="$(printf '%q' "$head$v")"
            COMPREPLY+=("${{v//\\,/,}}")
        fi
    done
}}

# Values of an option: a fixed list, else file names.
__orvane_provision_values() {{
    local cur="$3"
    case "$1|$2" in
{}    esac
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}}

_orvane_provision() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local path='orvane-provision' pending='' i w next flags commands
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${{COMP_WORDS[i]}}"
        if [[ -n "$pending" ]]; then
            # "--opt=value" arrives as three words when "=" breaks words.
            if [[ "$w" == "=" ]]; then continue; fi
            pending=''
            continue
        fi
        case "$w" in
            --*=*) continue ;;
            -*)
                if __orvane_provision_takes_value "$path" "$w"; then pending="$w"; fi
                continue ;;
        esac
        next="$(__orvane_provision_subcommand "$path" "$w")"
        if [[ -n "$next" ]]; then path="$next"; fi
    done
    if [[ -n "$pending" ]]; then
        if [[ "$cur" == "=" ]]; then cur=''; fi
        __orvane_provision_values "$path" "$pending" "$cur"
        return
    fi
    if [[ "$cur" == --*=* ]]; then
        local opt="${{cur%%=*}}"
        if __orvane_provision_takes_value "$path" "$opt"; then
            __orvane_provision_values "$path" "$opt" "${{cur#*=}}"
        fi
        return
    fi
    case "$path" in
{}    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        return
    fi
    if [[ -n "$commands" ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    case "$path" in
{}    esac
}}

complete -F _orvane_provision orvane-provision
)BASH";

// The case lists of the bash script, each entry ending with a newline.
struct BashCases {
  // The first three are keyed by "path|word", so one option name may behave differently in two
  // commands; words and args are keyed by the path alone.
  std::string subcommands, valueOptions, values, words, args;
};

// Adds the option's names to flagWords, which the caller turns into the command's flags, and for
// an option with a value also its entries in c.valueOptions and c.values.
void addBashOption(const CommandTree& tree, const CLI::Option& opt, const std::string& path, BashCases& c,
                   std::vector<std::string>& flagWords) {
  OptionNames n = names(opt);
  flagWords.insert(flagWords.end(), n.all.begin(), n.all.end());
  // A flag gets no entry, so the script's takes_value function returns 1 for it and the word after
  // it is read as a subcommand or argument, not as a value.
  if (!n.takesValue) return;
  std::vector<std::string> keys;
  keys.reserve(n.all.size());
  // All spellings share one case entry. Names -i and --config under path p give
  // 'p|-i'|'p|--config': the quoted bars are part of the text, the bare one separates the
  // patterns.
  for (const auto& w : n.all) keys.push_back(shQuote(fmt::format("{}|{}", path, w)));
  c.valueOptions += fmt::format("        {})\n            return 0 ;;\n", fmt::join(keys, "|"));
  const auto* values = tree.CompletionValues(&opt);
  // A list option has completion values as well, so this test must come before the plain one;
  // otherwise only a single item could be completed.
  if (values != nullptr && tree.CompletesList(&opt)) {
    std::vector<std::string> quoted;
    quoted.reserve(values->size());
    // Quoted one by one, so that a value with blanks reaches __orvane_provision_list as one
    // argument of its "$@" loop.
    for (const auto& v : *values) quoted.push_back(shQuote(v));
    // The `return` in these entries matters: the script's file-name fallback stands right after
    // the case and would overwrite COMPREPLY.
    c.values +=
        fmt::format("        {})\n            __orvane_provision_list \"$cur\" {}\n            return ;;\n",
                    fmt::join(keys, "|"), joined(quoted));
  } else if (values != nullptr) {
    // Here all values form one quoted word, which compgen -W splits again at blanks; this branch
    // is for values without blanks.
    c.values += fmt::format(
        "        {})\n            COMPREPLY=($(compgen -W {} -- \"$cur\"))\n            return ;;\n",
        fmt::join(keys, "|"), shQuote(joined(*values)));
  } else if (tree.CompletesAtFile(&opt)) {
    // An option that matches none of the three branches gets no entry in c.values, and the script
    // then falls through to file names.
    c.values +=
        fmt::format("        {})\n            __orvane_provision_at_file \"$cur\"\n            return ;;\n",
                    fmt::join(keys, "|"));
  }
}

// The names of the root's subcommands, for "help <command>".
std::vector<std::string> rootCommands(const CommandTree& tree) {
  // This local hides the function names() within the body.
  std::vector<std::string> names;
  for (const CLI::App* sub : tree.Subcommands(tree.root())) names.push_back(sub->get_name());
  return names;
}

// Adds nothing when the command has no info or another kind of argument; COMPREPLY then stays
// empty. The script reaches these cases only if the command's `commands` word list is empty, so
// they take effect for commands without subcommands.
void addBashArgs(const CommandTree& tree, const CLI::App& cmd, const std::string& path, BashCases& c) {
  const CommandInfo* info = tree.Info(&cmd);
  if (info != nullptr && info->args == CommandInfo::Args::Files) {
    // `compopt -o filenames` makes bash treat the replies as file names, for example by adding a
    // slash to a directory.
    c.args += fmt::format(
        "        {})\n            compopt -o filenames 2>/dev/null\n"
        "            COMPREPLY=($(compgen -f -- \"$cur\"))\n            return ;;\n",
        shQuote(path));
  } else if (info != nullptr && info->args == CommandInfo::Args::Commands) {
    c.args += fmt::format(
        "        {})\n            COMPREPLY=($(compgen -W {} -- \"$cur\"))\n            return ;;\n",
        shQuote(path), shQuote(joined(rootCommands(tree))));
  }
}

}  // namespace

// One walk fills all five lists, since a single command can add to each of them; the script is put
// together only after the walk is done.
std::string BashCompletion(const CommandTree& tree) {
  BashCases c;
  walk(tree, tree.root(), [&](const CLI::App& cmd) {
    // The script starts with path='orvane-provision', so the root's path must be exactly that
    // text, or none of the keys built from it would match.
    std::string path = tree.CommandPath(cmd);
    std::vector<std::string> subNames, flagWords;
    for (const CLI::App* sub : tree.Subcommands(cmd)) {
      subNames.push_back(sub->get_name());
      // This is how the script descends: for paths p and "p a" the entry is 'p|a') echo 'p a'. A
      // typed word without an entry echoes nothing, and the script keeps its current path.
      c.subcommands += fmt::format("        {})\n            echo {} ;;\n",
                                   shQuote(path + "|" + sub->get_name()), shQuote(tree.CommandPath(*sub)));
    }
    // Must run before the words entry below, which reads the flagWords collected here.
    for (const CLI::Option* opt : tree.VisibleOptions(cmd)) addBashOption(tree, *opt, path, c, flagWords);
    // Written for each visited command, also with empty lists: an empty `commands` is what sends
    // the script on to the argument cases.
    c.words += fmt::format("        {})\n            flags={}\n            commands={} ;;\n", shQuote(path),
                           shQuote(joined(flagWords)), shQuote(joined(subNames)));
    addBashArgs(tree, cmd, path, c);
  });
  // The arguments are matched by position and are all strings, so a swapped pair would still
  // compile. Literal braces are doubled in the template only; fmt does not scan the inserted lists
  // for braces.
  return fmt::format(kBashScript, c.subcommands, c.valueOptions, c.values, c.words, c.args);
}

namespace {

// Text inside the brackets of a zsh _arguments spec.
std::string zshDesc(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A bare ] would end the description and a colon separates the fields of a spec, so a:b is
    // written a\:b. The same escaping serves the name:description entries of _describe.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out.push_back('\\');
    if (c == '\'') {
      out += "'\\''";
      // The quote has been written already; falling through would add a second one and unbalance
      // the spec.
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Both the definition and the call in the parent's case use this name, so they must come from
// here. "p a-b" gives _p_a_b; blanks and dashes merge, so paths must still differ after that. The
// root has to yield _orvane_provision, which the closing part of the script calls and registers.
std::string zshFunction(const CLI::App& cmd, const CommandTree& tree) {
  std::string path = tree.CommandPath(cmd);
  std::string fn = "_" + path;
  for (char& c : fn) {
    if (c == ' ' || c == '-') c = '_';
  }
  return fn;
}

}  // namespace

namespace {

// A word of a zsh action inside a single-quoted _arguments spec: blanks and
// the shell's special characters escaped with a backslash.
std::string zshWord(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    if (std::string_view(" \\\"()[]{}<>|&;$`*?~#!:").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One option's spec inside _arguments.
std::string zshOptionSpec(const CommandTree& tree, const CLI::Option& opt) {
  OptionNames n = names(opt);
  std::string desc = zshDesc(opt.get_description());
  std::string action;
  if (n.takesValue) {
    // The label is the heading zsh can show for the value. The emptiness check is needed because
    // front() on an empty vector is undefined.
    std::string label = opt.get_lnames().empty() ? "value" : opt.get_lnames().front();
    const auto* values = tree.CompletionValues(&opt);
    if (values != nullptr && tree.CompletesList(&opt)) {
      // _sequence completes each item of the comma-separated list.
      std::vector<std::string> items;
      items.reserve(values->size());
      for (const auto& v : *values) items.push_back(zshWord(v));
      action = fmt::format(":{}:_sequence compadd - {}", label, joined(items));
    } else if (values != nullptr) {
      action = fmt::format(":{}:({})", label, joined(*values));
    } else if (tree.CompletesAtFile(&opt)) {
      action = fmt::format(":{}:__orvane_provision_at_file", label);
    } else {
      action = fmt::format(":{}:_files", label);
    }
  }
  // A single name needs its own form, as the shell does not expand braces around one item. Two
  // names give '(-i --config)'{-i,--config}'[...]': the braces stand outside the quotes and expand
  // to one spec per name, and the list in parentheses stops zsh from offering one spelling after
  // the other was typed.
  if (n.all.size() == 1) return fmt::format("'{}[{}]{}'", n.all[0], desc, action);
  return fmt::format("'({})'{{{}}}'[{}]{}'", joined(n.all), fmt::join(n.all, ","), desc, action);
}

// The body of a command with subcommands: its options, then the
// subcommand's own function.
std::string zshDispatchBody(const CommandTree& tree, const std::vector<const CLI::App*>& subs,
                            std::vector<std::string> specs) {
  // The first plain word sets the state to cmds, and the words from there on set it to args. The
  // double colon in the second spec narrows `words` to those remaining words, so a subcommand's
  // function can parse them as if it had been called on its own.
  specs.push_back("'1: :->cmds'");
  specs.push_back("'*:: :->args'");
  std::vector<std::string> entries, cases;
  for (const CLI::App* sub : subs) {
    entries.push_back(fmt::format("        '{}:{}'", sub->get_name(), zshDesc(sub->get_description())));
    // The called function exists because the walk visits the same tree.Subcommands list and
    // defines one function for each.
    cases.push_back(fmt::format("            {}) {} ;;", sub->get_name(), zshFunction(*sub, tree)));
  }
  // `_arguments -C` changes curcontext and fills state and line, so all three are made local to
  // keep them out of the caller's scope.
  return fmt::format(
      "    local curcontext=\"$curcontext\" state line\n"
      "    _arguments -C \\\n        {}\n"
      "    case $state in\n"
      "        cmds)\n"
      "            local -a commands\n"
      "            commands=(\n{}\n            )\n"
      "            _describe -t commands 'command' commands ;;\n"
      "        args)\n"
      "            case $line[1] in\n{}\n            esac ;;\n"
      "    esac\n",
      fmt::join(specs, " \\\n        "), fmt::join(entries, "\n    "), fmt::join(cases, "\n    "));
}

// The body of a command without subcommands: its options and arguments.
std::string zshLeafBody(const CommandTree& tree, const CLI::App& cmd, std::vector<std::string> specs) {
  // Without info, or with another argument kind, no spec is added and zsh completes only the
  // options. The leading * in the specs below covers any number of arguments.
  const CommandInfo* info = tree.Info(&cmd);
  if (info != nullptr && info->args == CommandInfo::Args::Files) {
    specs.push_back("'*:file:_files'");
  } else if (info != nullptr && info->args == CommandInfo::Args::Commands) {
    specs.push_back(fmt::format("'*:command:({})'", joined(rootCommands(tree))));
  }
  return fmt::format("    _arguments \\\n        {}\n", fmt::join(specs, " \\\n        "));
}

// The script around the generated functions.
constexpr const char* kZshScript =
    "#compdef orvane-provision\n"
    "# zsh completion for orvane-provision\n"
    "# Load it with: source <(orvane-provision completion zsh)\n\n"
    "# \"@\" and a file name; nothing else of such a value is completed.\n"
    "__orvane_provision_at_file() {{\n"
    "    if compset -P '@'; then\n"
    "        local -a retry\n"
    "        retry=(reports/*.retry(N.om))\n"
    "        (( $#retry )) && compadd -V retry -X 'retry lists, newest first' -- $retry\n"
    "        _files\n"
    "    else\n"
    "        _message 'addresses or ranges, or @FILE'\n"
    "    fi\n"
    "}}\n\n"
    "{}"
    "if [ \"$funcstack[1]\" = \"_orvane_provision\" ]; then\n"
    "    _orvane_provision \"$@\"\n"
    "else\n"
    "    compdef _orvane_provision orvane-provision\n"
    "fi\n";

}  // namespace

// Functions may call ones defined further down, since zsh looks a name up when the call runs;
// parent-first order is therefore fine.
std::string ZshCompletion(const CommandTree& tree) {
  std::string functions;
  walk(tree, tree.root(), [&](const CLI::App& cmd) {
    std::vector<std::string> specs;
    for (const CLI::Option* opt : tree.VisibleOptions(cmd)) specs.push_back(zshOptionSpec(tree, *opt));
    auto subs = tree.Subcommands(cmd);
    // Only one branch runs, so specs is moved from once; it must not be read after this statement.
    std::string body = subs.empty() ? zshLeafBody(tree, cmd, std::move(specs))
                                    : zshDispatchBody(tree, subs, std::move(specs));
    functions += fmt::format("{}() {{\n{}}}\n\n", zshFunction(cmd, tree), body);
  });
  // The functions go before the closing test. When zsh autoloads the file as _orvane_provision,
  // funcstack[1] has that name and the function is called at once; when the script is sourced,
  // compdef registers it instead.
  return fmt::format(kZshScript, functions);
}

namespace {

// When a command's words apply: `here` once its subcommand chain is typed,
// `noSub` while none of its own subcommands is.
struct FishCondition {
  std::string here, noSub;
};

// For a command b under a, with subcommands c and d, `here` is "__fish_seen_subcommand_from a; and
// __fish_seen_subcommand_from b", and noSub adds "; and not __fish_seen_subcommand_from c d".
FishCondition fishCondition(const CLI::App& cmd, const std::vector<std::string>& subNames) {
  std::vector<std::string> chain;
  // Stops at the app without a parent, whose own name stays out of the chain; an empty chain
  // therefore means the root.
  for (const CLI::App* c = &cmd; c->get_parent() != nullptr; c = c->get_parent()) {
    chain.insert(chain.begin(), c->get_name());
  }
  FishCondition cond;
  if (chain.empty()) {
    cond.here = "__fish_use_subcommand";
  } else {
    std::vector<std::string> parts;
    parts.reserve(chain.size());
    for (const auto& c : chain) parts.push_back("__fish_seen_subcommand_from " + c);
    cond.here = fmt::format("{}", fmt::join(parts, "; and "));
  }
  // The root's condition already says that no subcommand was typed, and a leaf has none to rule
  // out, so both reuse `here`.
  cond.noSub = subNames.empty() || chain.empty()
                   ? cond.here
                   : fmt::format("{}; and not __fish_seen_subcommand_from {}", cond.here, joined(subNames));
  return cond;
}

// A double-quoted fish word, for a word inside a single-quoted argument.
std::string fishDoubleQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Fish still expands $ inside double quotes. A single quote is left alone here; fishQuote
    // deals with it when the whole argument is wrapped.
    if (c == '"' || c == '\\' || c == '$') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

std::string fishOptionLine(const CommandTree& tree, const CLI::Option& opt, const std::string& here) {
  OptionNames n = names(opt);
  std::string line = fmt::format("complete -c orvane-provision -n {}", fishQuote(here));
  // `-s` and `-l` expect names without dashes, so they are read from opt again; n serves only for
  // takesValue.
  for (const auto& s : opt.get_snames()) line += " -s " + s;
  for (const auto& l : opt.get_lnames()) line += " -l " + l;
  if (n.takesValue) {
    const auto* values = tree.CompletionValues(&opt);
    if (values != nullptr && tree.CompletesList(&opt)) {
      std::vector<std::string> items;
      items.reserve(values->size());
      for (const auto& v : *values) items.push_back(fishDoubleQuote(v));
      // Two layers: fish removes the outer single quotes when the script is loaded and runs the
      // command in parentheses at completion time. A value x$y is written "x\$y" first, and
      // fishQuote then doubles that backslash.
      line += " -x -a " + fishQuote(fmt::format("(__orvane_provision_list {})", joined(items)));
    } else if (values != nullptr) {
      line += " -x -a " + fishQuote(joined(*values));
    } else if (tree.CompletesAtFile(&opt)) {
      // `-k` keeps the order of the function's output, so the retry lists stay newest first
      // instead of being sorted.
      line += " -k -x -a '(__orvane_provision_at_file)'";
    } else {
      // `-F` is needed because the header's `complete -f` switches file names off for the whole
      // command; `-r` says that a value must follow.
      line += " -r -F";
    }
  }
  return line + " -d " + fishQuote(opt.get_description()) + "\n";
}

// The arguments of a command without subcommands; empty when it takes none.
std::string fishArgsLine(const CommandTree& tree, const CLI::App& cmd, const std::string& here) {
  const CommandInfo* info = tree.Info(&cmd);
  if (info != nullptr && info->args == CommandInfo::Args::Files) {
    return fmt::format("complete -c orvane-provision -n {} -F\n", fishQuote(here));
  }
  if (info != nullptr && info->args == CommandInfo::Args::Commands) {
    return fmt::format("complete -c orvane-provision -n {} -a {}\n", fishQuote(here),
                       fishQuote(joined(rootCommands(tree))));
  }
  return "";
}

// Used as it stands, not as a fmt format, so braces would not be doubled here. Both functions
// first cut a leading --opt= from the current token. For the token a,b,c the list function takes
// a,b, as head and prints it before each value; the double quotes around $head$v matter, since an
// unset head without them would make the whole word vanish.
constexpr const char* kFishHeader =
    "# fish completion for orvane-provision\n"
    "# Load it with: orvane-provision completion fish | source\n\n"
    "complete -c orvane-provision -f\n\n"
    "# \"@\" and a file name; nothing else of such a value is completed.\n"
    "function __orvane_provision_at_file\n"
    "    set -l tok (string replace -r -- '^--[^=]*=' '' (commandline -ct))\n"
    "    string match -q -- '@*' $tok; or return\n"
    "    for f in (ls -t -- reports/*.retry 2>/dev/null)\n"
    "        string match -q -- (string sub -s 2 -- $tok)'*' $f; and echo @$f\n"
    "    end\n"
    "    __fish_complete_path (string sub -s 2 -- $tok) | string replace -r -- '^' '@'\n"
    "end\n\n"
    "# One item of a comma-separated list, after the items already typed.\n"
    "function __orvane_provision_list\n"
    "    set -l tok (string replace -r -- '^--[^=]*=' '' (commandline -ct))\n"
    "    set -l head (string match -r -- '^.*,' $tok)\n"
    "    for v in $argv\n"
    "        printf '%s\\n' \"$head$v\"\n"
    "    end\n"
    "end\n\n";

}  // namespace

std::string FishCompletion(const CommandTree& tree) {
  std::string out = kFishHeader;
  walk(tree, tree.root(), [&](const CLI::App& cmd) {
    auto subs = tree.Subcommands(cmd);
    std::vector<std::string> subNames;
    subNames.reserve(subs.size());
    for (const CLI::App* sub : subs) subNames.push_back(sub->get_name());
    // Subcommand names use noSub and so disappear once one of them is typed; options use `here`
    // and remain on offer after it.
    const FishCondition cond = fishCondition(cmd, subNames);
    for (const CLI::App* sub : subs) {
      out += fmt::format("complete -c orvane-provision -n {} -a {} -d {}\n", fishQuote(cond.noSub),
                         sub->get_name(), fishQuote(sub->get_description()));
    }
    for (const CLI::Option* opt : tree.VisibleOptions(cmd)) out += fishOptionLine(tree, *opt, cond.here);
    // Left out for a command with subcommands, where plain words are subcommand names.
    if (subs.empty()) out += fishArgsLine(tree, cmd, cond.here);
  });
  return out;
}

}  // namespace orvane::cli::internal
