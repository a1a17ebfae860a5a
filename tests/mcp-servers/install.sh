#!/usr/bin/env bash
# Installs the MCP servers the tests start, exactly as package-lock.json
# pins them, and only when the installed set does not match the lockfile.
# Installs node and npm first (from Debian) when they are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  "$here/../../scripts/install-deps"
fi
exec 9>"$here/.install.lock"
flock 9
want="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"
stamp="$here/node_modules/.lock-sha256"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "install.sh: npm ci in $here" >&2
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2)
echo "$want" >"$stamp"
