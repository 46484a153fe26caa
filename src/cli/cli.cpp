/*
 * Builds the command tree with the template and lets it run the arguments.
 */
#include "cli/cli.h"

#include "cli/internal/command_tree.h"

namespace orvane::cli {

int Execute(int argc, const char* const* argv, std::string configExample) {
  internal::CommandTree tree(std::move(configExample));
  return tree.Execute(argc, argv);
}

}  // namespace orvane::cli
