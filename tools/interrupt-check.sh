#!/bin/bash
# Ctrl-C in an interactive R session during tiled runs, as a person does it:
# R runs under tmux, the run is started with send-keys, and C-c is sent to
# the terminal, so that SIGINT goes to the whole foreground process group.
#
# For every plan and progress setting asked for, in one R session: a first
# run that completes (workers started, the reference result), then two runs
# interrupted in a row (the second resumes the first), then a run that
# resumes and completes. Printed per interrupt: the seconds from C-c to the
# prompt, the first line of the condition, the workers' CPU seconds in the
# 2 s after the prompt is back (0 when none goes on computing), and per
# session whether the last run completed and gave the reference result.
#
# With -s, C-c goes instead at the steps of the finish named: the run
# stops at the step (the option quilvane.pauseAt, which makes the session,
# or the worker that joins, say so in a file and wait there), C-c is sent,
# and the same call with resume = TRUE follows; printed per step: the
# seconds to the prompt, the condition, and whether the file is the
# reference. The joins of the steps are the GDAL form's (a tiled GeoTIFF)
# and the copied strips' (LZW, the default).
#
# Usage: tools/interrupt-check.sh [-p "multisession cluster"] [-g "off on"]
#        [-n SIZE] [-d SECONDS] [-l LIBRARY] [-s STEPS]
#   -p  plans: multisession, cluster (two localhost workers), multicore,
#       sequential
#   -g  progress: off, or on (progressr's global handler, a text bar)
#   -n  rows and columns of the input image (default 6144)
#   -d  seconds from the start of a run to C-c (default 2)
#   -l  R library holding quilvane (default .lib of this work tree)
#   -s  steps of the finish: "last-band join check rename renamed" (any of
#       them); a smaller image (-n 1024) is enough
# Needs tmux, and R with quilvane, future and terra installed.

set -u
here=$(cd "$(dirname "$0")/.." && pwd)
plans="multisession cluster"
progress="off on"
size=6144
delay=2
library="$here/.lib"
steps=""
while getopts "p:g:n:d:l:s:" option; do
  case $option in
    p) plans=$OPTARG ;;
    g) progress=$OPTARG ;;
    n) size=$OPTARG ;;
    d) delay=$OPTARG ;;
    l) library=$OPTARG ;;
    s) steps=$OPTARG ;;
    *) sed -n '2,34p' "$0"; exit 2 ;;
  esac
done
command -v tmux >/dev/null || { echo "tmux is needed"; exit 2; }

work=$(mktemp -d /tmp/quilvane-interrupt-XXXXXX)
session="quilvane-interrupt-$$"
trap 'tmux -L "$session" kill-server 2>/dev/null; rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$session"; rm -rf "$work"' EXIT
export R_LIBS="$library${R_LIBS:+:$R_LIBS}"
Rscript -e "terra::writeRaster(terra::rast(matrix(stats::runif($size^2), $size)), '$work/input.tif',
            datatype = 'FLT8S', gdal = 'COMPRESS=NONE')" >/dev/null 2>&1 ||
  { echo "cannot write the input image"; exit 2; }

pane() { tmux -L "$session" capture-pane -p -J -t "$session" -S -200; }
now() { date +%s.%N; }
# The pane from the last command line (R's echo of it) holding the tag $1 (a comment at the end
# of the command) on.
since() { pane | awk -v tag="$1" '/^> / && index($0, tag) { out = ""; seen = 1 } seen { out = out $0 "\n" } END { printf "%s", out }'; }
# Waits up to $2 seconds for the prompt after the command tagged $1; prints
# the seconds it took, or "none".
waitPrompt() {
  local start
  start=$(now)
  while true; do
    if since "$1" | grep -q "$1" && [[ "$(since "$1" | grep -v '^[[:space:]]*$' | tail -1)" =~ ^\>[[:space:]]*$ ]]; then
      printf "%.2f" "$(echo "$(now) - $start" | bc)"
      return 0
    fi
    (( $(echo "$(now) - $start >= $2" | bc) )) && break
    sleep 0.05
  done
  echo "none"
  return 1
}
tagged=0
# Sends an R command tagged with a new comment; the tag is in $tag.
send() { tagged=$((tagged + 1)); tag="#cmd$tagged#"; tmux -L "$session" send-keys -t "$session" "$1 $tag" Enter; }
# The R processes that run futures for the session: multisession and
# cluster workers name their parent on their command line, forks are its
# children.
workers() {
  { pgrep -f "parallelly.parent=$rpid" ; pgrep -P "$rpid" -x R; } | sort -u | tr '\n' ' '
}
cpuTicks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo $total
}

echo "nproc $(nproc); image ${size}x${size} doubles, sigma 4, LZW GeoTIFF out; C-c ${delay} s into each run"
printf "%-13s %-8s %-10s %-8s %-12s %s\n" plan progress run "prompt s" "worker cpu s" "condition"
for plan in $plans; do
  case $plan in
    multisession) planCall="plan(multisession, workers = 2)" ;;
    cluster) planCall="plan(cluster, workers = c('localhost', 'localhost'))" ;;
    multicore) planCall="plan(multicore, workers = 2)" ;;
    sequential) planCall="plan(sequential)" ;;
    *) echo "unknown plan $plan"; exit 2 ;;
  esac
  for bar in $progress; do
    tmux -L "$session" kill-session -t "$session" 2>/dev/null
    tmux -L "$session" new-session -d -s "$session" -x 250 -y 50 "R_LIBS='$R_LIBS' R -q --no-save --no-restore"
    for i in $(seq 100); do [[ "$(pane | grep -v '^[[:space:]]*$' | tail -1)" =~ ^\>[[:space:]]*$ ]] && break; sleep 0.1; done
    send "suppressMessages({library(quilvane); library(future)}); $planCall; terra::terraOptions(progress = 0); cat('PID', Sys.getpid(), '\\n')"
    waitPrompt "$tag" 60 >/dev/null
    rpid=$(since "$tag" | awk '/^PID / { print $2 }')
    if [ "$bar" = on ]; then
      send "progressr::handlers(global = TRUE); progressr::handlers('txtprogressbar')"
      waitPrompt "$tag" 60 >/dev/null
    fi
    out="$work/$plan-$bar"
    mkdir -p "$out"
    send "r <- terraReader('$work/input.tif'); run <- function(target, ...) tiledGaussianBlur(r, 4, output = terraWriter(file.path('$out', target), ...))"
    waitPrompt "$tag" 60 >/dev/null
    send "invisible(run('reference.tif')); cat('READY', '\\n')"
    waitPrompt "$tag" 300 >/dev/null
    if ! since "$tag" | grep -q '^READY'; then echo "$plan $bar: the first run failed:"; pane | grep -v "^$" | tail -20; continue; fi
    if [ -n "$steps" ]; then
      for step in $steps; do
        for join in gdal strips; do
          [ "$join" = gdal ] && [ "$step" != join ] && continue
          options="datatype = 'FLT8S'"
          [ "$join" = gdal ] && options="$options, gdal = c('COMPRESS=DEFLATE', 'TILED=YES')"
          name="$step-$join"
          send "invisible(run('$name-reference.tif', $options)); cat('READY', '\\n')"
          waitPrompt "$tag" 300 >/dev/null
          # C-c ends the pause; a step that holds interrupts back goes on,
          # and takes the interrupt where it ends.
          seconds=60; case $step in check|join|renamed) seconds=2 ;; esac
          send "options(quilvane.pauseAt = list(step = '${step/-/ }', file = '$out/$name.paused', seconds = $seconds)); x <- run('$name.tif', $options); options(quilvane.pauseAt = NULL)"
          for i in $(seq 600); do [ -e "$out/$name.paused" ] && break; sleep 0.1; done
          if [ ! -e "$out/$name.paused" ]; then echo "$plan $bar $name: the run did not reach the step"; since "$tag" | tail -8; continue; fi
          tmux -L "$session" send-keys -t "$session" C-c
          seconds=$(waitPrompt "$tag" 300)
          condition=$(since "$tag" | sed -n '2,$p' | grep -v '^[[:space:]]*$' | grep -v '^>[[:space:]]*$' | sed 's/^^C//')
          printf "%-13s %-8s %-10s %-8s %-12s %s\n" "$plan" "$bar" "$name" "$seconds" "" "$(echo "${condition:-(no message)}" | head -1)"
          echo "${condition}" | sed -n '2,$p' | sed 's/^/                                                     /'
          send "options(quilvane.pauseAt = NULL); if (!file.exists(file.path('$out', '$name.tif'))) x <- run('$name.tif', $options, resume = TRUE); cat('SAME', identical(unname(tools::md5sum(file.path('$out', '$name.tif'))), unname(tools::md5sum(file.path('$out', '$name-reference.tif')))), '\\n')"
          waitPrompt "$tag" 300 >/dev/null
          same=$(since "$tag" | grep -m1 '^SAME' | cut -d' ' -f2)
          printf "%-13s %-8s %-10s %-8s %-12s %s\n" "$plan" "$bar" "then" "" "" "resumed, the same file as the reference: ${same:-no result}"
        done
      done
      send "q('no')"
      sleep 1
      continue
    fi
    for attempt in 1 2; do
      if [ $attempt = 1 ]; then send "x <- run('out.tif')"; else send "x <- run('out.tif', resume = TRUE)"; fi
      sleep "$delay"
      if waitPrompt "$tag" 0 >/dev/null; then
        printf "%-13s %-8s %-10s %s\n" "$plan" "$bar" "C-c $attempt" "the run ended before C-c: use -d with fewer seconds or -n with a larger image"
        continue
      fi
      tmux -L "$session" send-keys -t "$session" C-c
      seconds=$(waitPrompt "$tag" 300)
      pids=$(workers)
      sleep 1
      before=$(cpuTicks $pids)
      sleep 2
      after=$(cpuTicks $pids)
      cpu=$(echo "scale=2; ($after - $before) / $(getconf CLK_TCK)" | bc)
      condition=$(since "$tag" | sed -n '2,$p' | grep -v '^[[:space:]]*$' | grep -v '^>[[:space:]]*$' | sed 's/^^C//')
      printf "%-13s %-8s %-10s %-8s %-12s %s\n" "$plan" "$bar" "C-c $attempt" "$seconds" "$cpu" "$(echo "${condition:-(no message)}" | head -1)"
      echo "${condition}" | sed -n '2,$p' | sed 's/^/                                                     /'
      if [ "$seconds" = none ]; then
        since "$tag" | tail -15
        tmux -L "$session" send-keys -t "$session" C-c
        waitPrompt "$tag" 300 >/dev/null
      fi
    done
    start=$(now)
    send "x <- run('out.tif', resume = TRUE); cat('SAME', identical(terra::values(x), terra::values(terra::rast(file.path('$out', 'reference.tif')))), '\\n')"
    waitPrompt "$tag" 300 >/dev/null
    seconds=$(printf "%.1f" "$(echo "$(now) - $start" | bc)")
    same=$(since "$tag" | grep -m1 '^SAME' | cut -d' ' -f2)
    printf "%-13s %-8s %-10s %-8s %-12s %s\n" "$plan" "$bar" "then" "$seconds" "" "resumed, identical to the reference: ${same:-no result}"
    [ -z "$same" ] && since "$tag" | grep -v '^[[:space:]]*$' | tail -8
    send "q('no')"
    sleep 1
  done
done
