# Sourced by the benchmark scripts. best CMD...: the shortest wall time of `runs` runs of CMD, in seconds.
best() {
  local best=
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    best=$(python3 -c "t = $end - $start; b = '$best'; print(t if not b else min(t, float(b)))")
  done
  echo "$best"
}
