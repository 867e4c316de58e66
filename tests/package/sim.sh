# SPDX-License-Identifier: MIT
# Sourced by the package checks: a device simulator for examples/minimal (user "operator",
# password "secret", serial ABC123) on a free loopback port.
#   start_sim SIMULATOR WORK_DIR [ARG...]   sets sim_port and sim_pid; stop_sim ends it
# ARGs go to the simulator as well (e.g. --tls-cert FILE --tls-key FILE).
start_sim() {
  local sim=$1 work=$2
  shift 2
  (umask 077 && echo secret >"$work/sim-password")
  : >"$work/sim.out"
  "$sim" --port 0 --auth digest --user operator --password-file "$work/sim-password" \
    --serial ABC123 --rate 50 --log "$work/sim.log" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  sim_port=
  for _ in $(seq 100); do
    sim_port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
    [[ -n $sim_port ]] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the device simulator did not start:" >&2
  cat "$work/sim.err" >&2
  return 1
}

stop_sim() {
  [[ -n ${sim_pid:-} ]] || return 0
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# expect_frames PROGRAM...: runs PROGRAM 127.0.0.1 PORT ABC123 3 and checks its three lines.
expect_frames() {
  local out
  out=$("$@" 127.0.0.1 "$sim_port" ABC123 3)
  if [[ $out != "$(printf 'frame of 256 bytes, first byte %s\n' 0 1 2)" ]]; then
    echo "unexpected output of $*:" >&2
    echo "$out" >&2
    return 1
  fi
}
