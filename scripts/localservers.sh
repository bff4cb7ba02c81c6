# Sourced by scripts/run-update.sh and the update benchmark: nginx and tinyproxy from the
# templates in tests/e2e/, each on a free port of 127.0.0.1, in the background of the calling
# shell (and killed with it through the parent-death signal).
#   start_server NAME TEMPLATE CONFIG VAR=VALUE... -- COMMAND...
# fills the template's @VAR@ and @PORT@, starts the command and waits (bounded) until the port
# answers; then NAME_port holds the port and server_pids the process ids.
server_pids=()

stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${server_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  server_pids=()
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_server() {
  local name=$1 template=$2 config=$3
  shift 3
  local subst=()
  while [ "$1" != "--" ]; do
    subst+=(-e "s|@${1%%=*}@|${1#*=}|g")
    shift
  done
  shift
  local attempt port pid i
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    sed "${subst[@]}" -e "s|@PORT@|$port|g" "$template" >"$config"
    setpriv --pdeathsig KILL "$@" >"$config.out" 2>&1 &
    pid=$!
    for i in $(seq 1 150); do
      if listening "$port"; then
        server_pids+=("$pid")
        printf -v "${name}_port" '%s' "$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$name did not start; see $config.out" >&2
  return 1
}
