// Shell completion scripts generated from the command tree.

#include <functional>

#include <fmt/format.h>

#include "cli/internal/command_tree.h"

namespace orvane::cli::internal {
namespace {

struct OptionNames {
  std::vector<std::string> all;  // "-i", "--config"
  bool takesValue = false;
};

OptionNames names(const CLI::Option& opt) {
  OptionNames n;
  for (const auto& s : opt.get_snames()) n.all.push_back("-" + s);
  for (const auto& l : opt.get_lnames()) n.all.push_back("--" + l);
  n.takesValue = opt.get_items_expected_max() > 0;
  return n;
}

void walk(const CommandTree& tree, const CLI::App& cmd, const std::function<void(const CLI::App&)>& fn) {
  fn(cmd);
  for (const CLI::App* sub : tree.Subcommands(cmd)) walk(tree, *sub, fn);
}

// Single-quoted for sh, bash and fish.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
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

std::string joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, " ")); }

}  // namespace

std::string BashCompletion(const CommandTree& tree) {
  std::string subcommandCases, valueOptionCases, valueCases, wordsCases, argsCases;
  walk(tree, tree.root(), [&](const CLI::App& cmd) {
    std::string path = tree.CommandPath(cmd);
    std::vector<std::string> subNames, flagWords;
    for (const CLI::App* sub : tree.Subcommands(cmd)) {
      subNames.push_back(sub->get_name());
      subcommandCases += fmt::format("        {})\n            echo {} ;;\n",
                                     shQuote(path + "|" + sub->get_name()), shQuote(tree.CommandPath(*sub)));
    }
    for (const CLI::Option* opt : tree.VisibleOptions(cmd)) {
      OptionNames n = names(*opt);
      flagWords.insert(flagWords.end(), n.all.begin(), n.all.end());
      if (!n.takesValue) continue;
      std::vector<std::string> keys;
      for (const auto& w : n.all) keys.push_back(shQuote(path + "|" + w));
      valueOptionCases += fmt::format("        {})\n            return 0 ;;\n", fmt::join(keys, "|"));
      if (const auto* values = tree.CompletionValues(opt)) {
        valueCases += fmt::format(
            "        {})\n            COMPREPLY=($(compgen -W {} -- \"$cur\"))\n            return ;;\n",
            fmt::join(keys, "|"), shQuote(joined(*values)));
      } else if (tree.CompletesAtFile(opt)) {
        valueCases += fmt::format(
            "        {})\n            __orvane_provision_at_file \"$cur\"\n            return ;;\n",
            fmt::join(keys, "|"));
      }
    }
    std::string words = joined(subNames);
    wordsCases += fmt::format("        {})\n            flags={}\n            commands={} ;;\n",
                              shQuote(path), shQuote(joined(flagWords)), shQuote(words));
    const CommandInfo* info = tree.Info(&cmd);
    if (info != nullptr && info->args == CommandInfo::Args::Files) {
      argsCases += fmt::format(
          "        {})\n            compopt -o filenames 2>/dev/null\n"
          "            COMPREPLY=($(compgen -f -- \"$cur\"))\n            return ;;\n",
          shQuote(path));
    } else if (info != nullptr && info->args == CommandInfo::Args::Commands) {
      std::vector<std::string> rootSubs;
      for (const CLI::App* sub : tree.Subcommands(tree.root())) rootSubs.push_back(sub->get_name());
      argsCases += fmt::format(
          "        {})\n            COMPREPLY=($(compgen -W {} -- \"$cur\"))\n            return ;;\n",
          shQuote(path), shQuote(joined(rootSubs)));
    }
  });

  return fmt::format(R"BASH(# bash completion for orvane-provision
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
    compopt -o filenames -o nospace 2>/dev/null
    local f
    while IFS= read -r f; do
        [[ -d "$f" ]] && f="$f/"
        COMPREPLY+=("@$f")
    done < <(compgen -f -- "${{cur#@}}")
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
)BASH",
                     subcommandCases, valueOptionCases, valueCases, wordsCases, argsCases);
}

namespace {

// Text inside the brackets of a zsh _arguments spec.
std::string zshDesc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out.push_back('\\');
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string zshFunction(const CLI::App& cmd, const CommandTree& tree) {
  std::string path = tree.CommandPath(cmd);
  std::string fn = "_" + path;
  for (char& c : fn) {
    if (c == ' ' || c == '-') c = '_';
  }
  return fn;
}

}  // namespace

std::string ZshCompletion(const CommandTree& tree) {
  std::string functions;
  walk(tree, tree.root(), [&](const CLI::App& cmd) {
    std::vector<std::string> specs;
    for (const CLI::Option* opt : tree.VisibleOptions(cmd)) {
      OptionNames n = names(*opt);
      std::string desc = zshDesc(opt->get_description());
      std::string action;
      if (n.takesValue) {
        std::string label = opt->get_lnames().empty() ? "value" : opt->get_lnames().front();
        if (const auto* values = tree.CompletionValues(opt)) {
          action = fmt::format(":{}:({})", label, joined(*values));
        } else if (tree.CompletesAtFile(opt)) {
          action = fmt::format(":{}:__orvane_provision_at_file", label);
        } else {
          action = fmt::format(":{}:_files", label);
        }
      }
      if (n.all.size() == 1) {
        specs.push_back(fmt::format("'{}[{}]{}'", n.all[0], desc, action));
      } else {
        specs.push_back(
            fmt::format("'({})'{{{}}}'[{}]{}'", joined(n.all), fmt::join(n.all, ","), desc, action));
      }
    }
    auto subs = tree.Subcommands(cmd);
    const CommandInfo* info = tree.Info(&cmd);
    std::string body;
    if (!subs.empty()) {
      specs.push_back("'1: :->cmds'");
      specs.push_back("'*:: :->args'");
      std::vector<std::string> entries, cases;
      for (const CLI::App* sub : subs) {
        entries.push_back(fmt::format("        '{}:{}'", sub->get_name(), zshDesc(sub->get_description())));
        cases.push_back(fmt::format("            {}) {} ;;", sub->get_name(), zshFunction(*sub, tree)));
      }
      body = fmt::format(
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
    } else {
      if (info != nullptr && info->args == CommandInfo::Args::Files) {
        specs.push_back("'*:file:_files'");
      } else if (info != nullptr && info->args == CommandInfo::Args::Commands) {
        std::vector<std::string> rootSubs;
        for (const CLI::App* sub : tree.Subcommands(tree.root())) rootSubs.push_back(sub->get_name());
        specs.push_back(fmt::format("'*:command:({})'", joined(rootSubs)));
      }
      body = fmt::format("    _arguments \\\n        {}\n", fmt::join(specs, " \\\n        "));
    }
    functions += fmt::format("{}() {{\n{}}}\n\n", zshFunction(cmd, tree), body);
  });
  return fmt::format(
      "#compdef orvane-provision\n"
      "# zsh completion for orvane-provision\n"
      "# Load it with: source <(orvane-provision completion zsh)\n\n"
      "# \"@\" and a file name; nothing else of such a value is completed.\n"
      "__orvane_provision_at_file() {{\n"
      "    if compset -P '@'; then\n"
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
      "fi\n",
      functions);
}

std::string FishCompletion(const CommandTree& tree) {
  std::string out =
      "# fish completion for orvane-provision\n"
      "# Load it with: orvane-provision completion fish | source\n\n"
      "complete -c orvane-provision -f\n\n"
      "# \"@\" and a file name; nothing else of such a value is completed.\n"
      "function __orvane_provision_at_file\n"
      "    set -l tok (string replace -r -- '^--[^=]*=' '' (commandline -ct))\n"
      "    string match -q -- '@*' $tok; or return\n"
      "    __fish_complete_path (string sub -s 2 -- $tok) | string replace -r -- '^' '@'\n"
      "end\n\n";
  walk(tree, tree.root(), [&](const CLI::App& cmd) {
    // The condition under which this command's words apply.
    std::vector<std::string> chain;
    for (const CLI::App* c = &cmd; c->get_parent() != nullptr; c = c->get_parent())
      chain.insert(chain.begin(), c->get_name());
    auto subs = tree.Subcommands(cmd);
    std::vector<std::string> subNames;
    for (const CLI::App* sub : subs) subNames.push_back(sub->get_name());
    std::string here;
    if (chain.empty()) {
      here = "__fish_use_subcommand";
    } else {
      std::vector<std::string> parts;
      for (const auto& c : chain) parts.push_back("__fish_seen_subcommand_from " + c);
      here = fmt::format("{}", fmt::join(parts, "; and "));
    }
    std::string noSub =
        subNames.empty() || chain.empty()
            ? here
            : fmt::format("{}; and not __fish_seen_subcommand_from {}", here, joined(subNames));
    for (const CLI::App* sub : subs) {
      out += fmt::format("complete -c orvane-provision -n {} -a {} -d {}\n", fishQuote(noSub),
                         sub->get_name(), fishQuote(sub->get_description()));
    }
    for (const CLI::Option* opt : tree.VisibleOptions(cmd)) {
      OptionNames n = names(*opt);
      std::string line = fmt::format("complete -c orvane-provision -n {}", fishQuote(here));
      for (const auto& s : opt->get_snames()) line += " -s " + s;
      for (const auto& l : opt->get_lnames()) line += " -l " + l;
      if (n.takesValue) {
        if (const auto* values = tree.CompletionValues(opt)) {
          line += " -x -a " + fishQuote(joined(*values));
        } else if (tree.CompletesAtFile(opt)) {
          line += " -x -a '(__orvane_provision_at_file)'";
        } else {
          line += " -r -F";
        }
      }
      line += " -d " + fishQuote(opt->get_description());
      out += line + "\n";
    }
    const CommandInfo* info = tree.Info(&cmd);
    if (subs.empty() && info != nullptr && info->args == CommandInfo::Args::Files) {
      out += fmt::format("complete -c orvane-provision -n {} -F\n", fishQuote(here));
    } else if (subs.empty() && info != nullptr && info->args == CommandInfo::Args::Commands) {
      std::vector<std::string> rootSubs;
      for (const CLI::App* sub : tree.Subcommands(tree.root())) rootSubs.push_back(sub->get_name());
      out += fmt::format("complete -c orvane-provision -n {} -a {}\n", fishQuote(here),
                         fishQuote(joined(rootSubs)));
    }
  });
  return out;
}

}  // namespace orvane::cli::internal
