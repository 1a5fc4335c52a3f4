#!/usr/bin/env bash
# A one-validator chain of your own, from a fresh checkout:
#
#   scripts/quickstart.sh [options] [BASE_DIR]
#
# Installs the build's Debian packages, builds the program, writes config.toml (no peer
# listener, no seeds, no fast sync: there is nobody to sync from) and a complete
# server_conf.toml (the API on 127.0.0.1) into the fresh base directory BASE_DIR
# (default: ./quickstart-node), runs the program once until it is up (it writes its
# validator key, priv_validator.json), stops it, writes genesis.json naming that key as the
# only validator with its address funded, removes data/ and starts the program again in the
# foreground. Then, from another terminal:
#
#   curl -s -X POST -d '{"jsonrpc":"2.0","id":"1","method":"kelvodb.getLatestBlockHeight"}' \
#     http://127.0.0.1:1337/rpc
#
# Options:
#   --no-install    skip the package installation
#   --no-build      skip the build (use --binary or an earlier build)
#   --binary PATH   the program to run (default: build/cmd/kelvodb/kelvodb)
#   --port N        the API port (default 1337)
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
INSTALL=1
BUILD=1
BIN=""
PORT=1337
BASE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-install) INSTALL=0 ;;
    --no-build) BUILD=0 ;;
    --binary) BIN="$2"; shift ;;
    --port) PORT="$2"; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) BASE="$1" ;;
  esac
  shift
done
BASE="${BASE:-$PWD/quickstart-node}"
BIN="${BIN:-$REPO/build/cmd/kelvodb/kelvodb}"

if [ -e "$BASE" ] && [ -n "$(ls -A "$BASE" 2>/dev/null)" ]; then
  echo "$BASE exists and is not empty: give a fresh base directory" >&2
  exit 2
fi

if [ "$INSTALL" = 1 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends g++ cmake ninja-build pkg-config \
    libleveldb-dev libsnappy-dev libsecp256k1-dev libsodium-dev libssl-dev libboost1.81-dev \
    libboost-system1.81-dev nlohmann-json3-dev libtomlplusplus-dev libgtest-dev libgmock-dev \
    libbenchmark-dev curl python3 </dev/null
fi

if [ "$BUILD" = 1 ]; then
  cmake -S "$REPO" -B "$REPO/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C "$REPO/build" kelvodb
fi
[ -x "$BIN" ] || { echo "no program at $BIN" >&2; exit 2; }

mkdir -p "$BASE"
cat >"$BASE/config.toml" <<EOF
moniker = "quickstart"
node_laddr = ""
fast_sync = false
db_backend = "leveldb"
log_level = "info"
rpc_laddr = "127.0.0.1:46657"
EOF
cat >"$BASE/server_conf.toml" <<EOF
[bind]
address = "127.0.0.1"
port = $PORT

[TLS]
tls = false
cert_path = ""
key_path = ""

[CORS]
enable = false
allow_credentials = false
max_age = 0

[HTTP]
json_rpc_endpoint = "/rpc"

[web_socket]
websocket_endpoint = "/socketrpc"
max_websocket_sessions = 50

[logging]
console_log_level = "info"
file_log_level = "warn"
log_file = ""
EOF

# First run: the program writes its validator key (and a default genesis, replaced below).
LOG="$BASE/first-run.log"
"$BIN" "$BASE" >"$LOG" 2>&1 </dev/null &
PID=$!
for _ in $(seq 1 600); do
  if grep -q '^DONTMINDME55891$' "$LOG"; then break; fi
  if ! kill -0 "$PID" 2>/dev/null; then
    echo "the program ended during its first run:" >&2
    tail -20 "$LOG" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^DONTMINDME55891$' "$LOG"; then
  kill -KILL "$PID" 2>/dev/null || true
  echo "the program did not come up within 60 s:" >&2
  tail -20 "$LOG" >&2
  exit 1
fi
kill -TERM "$PID"
wait "$PID" || true

python3 - "$BASE" <<'EOF'
import json, sys
base = sys.argv[1]
with open(base + "/priv_validator.json") as f:
    pv = json.load(f)
address = pv["address"]
genesis = {
    "chain_id": "kelvodb_quickstart",
    "accounts": [{"address": address, "amount": 1000000000000}],
    "validators": [{
        "pub_key": pv["pub_key"],
        "amount": 10000000,
        "unbond_to": [{"address": address, "amount": 10000000}],
    }],
}
with open(base + "/genesis.json", "w") as f:
    json.dump(genesis, f, indent=2)
print("Validator and funded account:", address)
EOF
rm -rf "$BASE/data"

echo "Starting the node in $BASE; the API is at http://127.0.0.1:$PORT/rpc"
exec "$BIN" "$BASE" </dev/null
