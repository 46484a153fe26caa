/*
 * Makes key pairs by running ssh-keygen, and turns a nonzero exit code into an error that carries
 * both output streams.
 */
#include "support/keys.h"

#include <vector>

#include "support/run.h"

namespace orvane::testsupport {

base::Result<std::string> MakeKeyPair(const std::string& dir, const std::string& name,
                                      const KeyOptions& options) {
  const std::string path = dir + "/" + name;
  // -N is passed even for an empty passphrase, because without it ssh-keygen would prompt for one
  // and wait.
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", options.type, "-N", options.passphrase, "-f", path};
  if (options.pem) {
    argv.insert(argv.end(), {"-m", "PEM"});
  }
  if (options.rounds > 0) {
    argv.insert(argv.end(), {"-a", std::to_string(options.rounds)});
  }
  RunOutput out = RunProgram(argv, {.timeout = std::chrono::seconds(60)});
  if (out.exitCode != 0) {
    return base::Error("ssh-keygen " + path + " exited with " + std::to_string(out.exitCode) + ": " +
                       out.out + out.err);
  }
  return path;
}

}  // namespace orvane::testsupport
