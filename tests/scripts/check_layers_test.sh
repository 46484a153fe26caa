#!/usr/bin/env bash
# check_layers_test.sh CHECK_LAYERS REPO: runs the layering check on a small
# tree with one violation of each kind, on the same tree with them fixed,
# and on the real tree.
set -euo pipefail

check=$1
repo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# put FILE LINE...: writes the lines to FILE under the made-up tree.
put() {
  local file=$work/tree/$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}

put src/CMakeLists.txt 'set(ORVANE_MODULES base csv log config ssh cli)' \
  'add_executable(tool main.cpp)' 'target_link_libraries(tool PRIVATE orvane_cli)'
put src/base/text.h '#pragma once'
put src/csv/csv.cpp '#include "csv/csv.h"' '#include "base/text.h"' '#include "log/log.h"'
put src/config/CMakeLists.txt 'orvane_library(config' '  SOURCES config.cpp' \
  '  PUBLIC_DEPS orvane_base # orvane_cli in a comment is no link' '  PRIVATE_DEPS orvane_ssh OpenSSL::Crypto)'
put src/config/config.cpp '#include <vector>' '#include "config/config.h"' '#include "ssh/ssh.h"' \
  '#include <openssl/evp.h>'
put src/ssh/CMakeLists.txt 'orvane_library(ssh SOURCES ssh.cpp PRIVATE_DEPS orvane_config PkgConfig::LIBSSH)'
put src/ssh/ssh.cpp '#include <libssh/libssh.h>' '#include "ssh/internal/channel.h"'
put src/cli/cli.cpp '#include "ssh/ssh.h"' '#include "ssh/internal/channel.h"' '#include "config/extra/parts.h"'
put src/main.cpp '#include "cli/cli.h"' '  #  include "cli/internal/parse.h"'
put src/extra/extra.cpp '#include "base/text.h"'

set +e
out=$("$check" --root "$work/tree")
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "exit status $rc on a tree with violations, want 1"$'\n'"$out"
want='src/cli/cli.cpp:2: cli includes ssh/internal/channel.h, which is not a public header of ssh
src/config/CMakeLists.txt:4: config links OpenSSL::Crypto (only ssh, api and crypto may)
src/config/CMakeLists.txt:4: config links orvane_ssh (layer 3 above 2)
src/config/config.cpp:3: config includes ssh/ssh.h (layer 3 above 2)
src/config/config.cpp:4: config includes openssl/evp.h (only ssh, api and crypto may)
src/csv/csv.cpp:3: csv includes log/log.h (layer 1 same as 1)
src/extra/extra.cpp: module extra has no layer in scripts/check-layers
src/main.cpp:2: main includes cli/internal/parse.h, which is not a public header of cli'
diff <(echo "$want") <(echo "$out" | sort) || fail "violations differ (- wanted, + found)"

# A public header lies directly in its module's folder only under --strict-public.
set +e
strict=$("$check" --root "$work/tree" --strict-public | grep -c 'config/extra/parts.h, which is not a public')
set -e
[ "$strict" -eq 1 ] || fail "--strict-public does not refuse a header in a subfolder"

# Fixed, the same tree passes; a module listed out of layer order does not.
put src/csv/csv.cpp '#include "csv/csv.h"' '#include "base/text.h"'
put src/config/CMakeLists.txt 'orvane_library(config SOURCES config.cpp PUBLIC_DEPS orvane_base orvane_csv)'
put src/config/config.cpp '#include "config/config.h"' '#include "csv/csv.h"'
put src/cli/cli.cpp '#include "ssh/ssh.h"' '#include "config/extra/parts.h"'
put src/main.cpp '#include "cli/cli.h"'
rm -r "$work/tree/src/extra"
out=$("$check" --root "$work/tree") || fail "the fixed tree is refused:"$'\n'"$out"
[[ $out == "check-layers: OK"* ]] || fail "no OK line: $out"
put src/CMakeLists.txt 'set(ORVANE_MODULES base config csv ssh cli)'
set +e
out=$("$check" --root "$work/tree")
rc=$?
set -e
[ "$rc" -eq 1 ] && [ "$out" = "src/CMakeLists.txt:1: csv (layer 1) is listed after config (layer 2)" ] ||
  fail "a module listed above its layer passes: $out"

# The real tree keeps its layers.
"$check" --root "$repo" || fail "the source tree breaks its layers"
