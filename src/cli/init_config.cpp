#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "base/host_text.h"
#include "cli/internal/command_tree.h"
#include "cli/internal/console.h"
#include "cli/internal/exit_codes.h"
#include "cli/internal/utils.h"

namespace orvane::cli::internal {
namespace {

constexpr const char* kLong = R"(Generate an example configuration file to use as a starting point.

The template lists all supported options, with comments that explain each
of them.

Options:
  -o, --output    Output file path (optional; without it the template is
                  printed to standard output)

Examples:
  # Print the template to standard output
  orvane-provision init-config

  # Write the template to a file
  orvane-provision init-config -o config.example.yml

  # Write the template, then edit it
  orvane-provision init-config -o config.yml
  vi config.yml

The generated file is used by 'collect-hardware-info' and 'apply-license'.)";

int runInitConfig(const CLI::App& cmd, const std::string& configExample) {
  std::string output = cmd.get_option("--output")->as<std::string>();
  if (output.empty()) {
    Println(configExample);
    return ExitOK;
  }
  // Checked first, so that a path that can't take the file creates nothing;
  // the failure reads as any failed write, as scripts expect of it.
  auto failed = [](std::string_view cause) {
    Println(fmt::format("Error: failed to write config file: {}", base::EscapeHostText(cause, SIZE_MAX)));
    return ExitFailure;
  };
  if (auto problem = base::OutputFileProblem(output); problem) return failed(*problem);
  // The template is where ssh_password goes: a new file is private to its
  // owner, and one that exists keeps the mode it was given.
  if (auto err = base::WriteFileAtomic(output, configExample, 0600); err) return failed(err->message());
  Println(fmt::format("Config template generated successfully: {}", base::EscapeHostText(output, SIZE_MAX)));
  return ExitOK;
}

}  // namespace

void addInitConfigCommand(CommandTree& tree) {
  CommandInfo info;
  info.use = "init-config -o <output_path>";
  info.longHelp = kLong;
  info.run = [&tree](const CLI::App& cmd) { return runInitConfig(cmd, tree.configExample()); };
  CLI::App* cmd =
      tree.AddCommand(tree.root(), "init-config", "Generate a template configuration file", std::move(info));
  // Bound to no variable: the run action looks the value up by its long name.
  cmd->add_option("-o,--output")
      ->description("Output file path for the generated config template")
      ->type_name(kTypeString)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace orvane::cli::internal
