#!/usr/bin/env bash
# bench/run --against: the commit it cannot have is refused before anything is installed or
# built, with the reason; the rounds alternate the earlier commit and the work tree; the table
# sets each figure of the two side by side. Nothing here runs a measurement.
set -u
bench=${1:?usage: bench_against_test.sh BENCH_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The folder that is no clone must not be taken for part of one that holds the temporary folder.
export GIT_CEILING_DIRECTORIES=$work

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# bench/run with these arguments, from a copy of it in $1/bench: exit code 2 and every expected
# piece in what it says.
refused() {  # folder, expected pieces..., --, arguments...
  local folder=$1 out code
  shift
  local expected=()
  while [ "$1" != -- ]; do expected+=("$1"); shift; done
  shift
  mkdir -p "$folder/bench"
  cp "$bench/run" "$folder/bench/run"
  out=$(bash "$folder/bench/run" "$@" 2>&1)
  code=$?
  [ "$code" -eq 2 ] || { fail "bench/run $*: exit code $code, expected 2: $out"; return; }
  for piece in "${expected[@]}"; do
    [[ "$out" == *"$piece"* ]] || { fail "bench/run $*: no '$piece' in: $out"; return; }
  done
  echo "ok: bench/run $* refused: $piece"
}

# A history of two commits, and a shallow clone of it that has only the second.
git init -q "$work/repo"
git -C "$work/repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m first
first=$(git -C "$work/repo" rev-parse HEAD)
git -C "$work/repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m second
git clone -q --depth 1 "file://$work/repo" "$work/shallow"

refused "$work/repo" "no such commit in this clone's history" -- --against nosuchcommit
refused "$work/shallow" "no such commit" "this clone is shallow" "git fetch --unshallow" \
  -- --against "$first"
refused "$work/plain" "needs a git clone" -- --against "$first"
refused "$work/repo" "--rounds goes with --against" -- --rounds 2
refused "$work/repo" "not a number of rounds" -- --against "$first" --rounds 0
refused "$work/repo" "--against needs a commit" -- --against

# The alternation and the table, with a measurement that only counts its calls.
python3 - "$bench" <<'EOF' || failures=$((failures + 1))
import sys
sys.path.insert(0, sys.argv[1])
import bench

calls = []
figures = iter([1.0, 2.0, 1.1, 2.2, 0.9, 1.8])  # old, new, old, new, old, new


def fake(build):
    calls.append((build.label, build.round))
    return {"fake_cpu": next(figures), "not_shown": 5.0}


bench.MEASUREMENTS["fake"] = fake
bench.AGAINST_FIGURES["fake"] = [("fake_cpu", "Fake CPU", lambda v: f"{v:.2f}")]
bench.Build.prepare = lambda self, sessions: None
bench.Build.select = lambda self: None
bench.ROUND_ROWS.clear()
series, loads = bench.run_against(["native"], ["fake"], "/nowhere", "aaaaaaa", "bbbbbbb", 3)
problems = []
expected = [("native old aaaaaaa", 1), ("native new bbbbbbb", 1), ("native old aaaaaaa", 2),
            ("native new bbbbbbb", 2), ("native old aaaaaaa", 3), ("native new bbbbbbb", 3)]
if calls != expected:
    problems.append(f"calls {calls}, expected {expected}")
if series != {"native": {"old": {"fake_cpu": [1.0, 1.1, 0.9]},
                         "new": {"fake_cpu": [2.0, 2.2, 1.8]}}}:
    problems.append(f"series {series}")
if len(loads["native"]) != 3:
    problems.append(f"loads {loads}")
if [row[:5] for row in bench.ROUND_ROWS if row[3] == "round"][:2] != [
        ["native old aaaaaaa", "fake", 1, "round", "fake_cpu"],
        ["native new bbbbbbb", "fake", 1, "round", "fake_cpu"]]:
    problems.append(f"CSV rows {bench.ROUND_ROWS}")

# Ranges apart, overlapping, and one round: the medians, the ratio of the medians, the range of
# the rounds' own ratios, the spread of each side.
cases = [
    ({"old": [1.0, 1.1, 0.9], "new": [2.0, 2.2, 1.8]},
     "| Fake CPU | 1.00 (0.90–1.10) | 2.00 (1.80–2.20) | 2.000 | 2.000–2.000 | 20 % / 20 % | apart |"),
    ({"old": [1.0, 2.0, 1.5], "new": [1.8, 1.2, 1.5]},
     "| Fake CPU | 1.50 (1.00–2.00) | 1.50 (1.20–1.80) | 1.000 | 0.600–1.800 | 67 % / 40 % | overlap |"),
    ({"old": [4.0], "new": [5.0]},
     "| Fake CPU | 4.00 (4.00–4.00) | 5.00 (5.00–5.00) | 1.250 | 1.250–1.250 | — | — |"),
]
for sides, row in cases:
    data = {"native": {side: {"fake_cpu": values} for side, values in sides.items()}}
    text = bench.against_table(data, ["native"], ["fake"], "aaaaaaa", "bbbbbbb", len(sides["old"]))
    if row not in text.splitlines():
        problems.append(f"{sides}: no row\n{row}\nin\n{text}")
    if "| figure | old aaaaaaa: median (range) | new bbbbbbb: median (range) |" not in text:
        problems.append(f"{sides}: no header naming both commits in\n{text}")
for problem in problems:
    print("FAIL:", problem)
if problems:
    sys.exit(1)
print("ok: old and new alternate round by round; the table's rows for apart, overlapping, one round")
EOF
exit $(( failures > 0 ))
