#!/usr/bin/env bash
# Times the whole `shader-host shade` command, start to exit, on each named
# target (linux64, linux32, win32 under Wine), next to a yardstick run in the
# same loop: a plain cp of the same PFM, and oiiotool multiplying HDR, EXR
# (ZIP and PIZ), PNG and 16-bit TIFF images by the same filter; and a
# sequence of 24 EXR frames of 1024 x 1024 against oiiotool --frames. Then
# the peak memory of shading 8192 x 8192 images: float RGB, float RGBA
# OpenEXR, and a seven-channel OpenEXR. Prints one summary table per target,
# also kept in build/<target>/bench-shade-summary.txt for run-bench.sh; the
# whole log is build/<target>/bench-shade.txt.
#   bench-shade.sh TARGET...
# A missed target prints "not met" and does not fail the run: only a
# command that fails does. Both tools get every core the process may use:
# under `taskset -c 0,1` they get two. BENCH_ROWS="exr piz" times only the
# rows named (pfm hdr exr piz png tif16 seq peak); BENCH_RUNS sets the runs
# of each (default 5).
set -u
cd "$(dirname "$0")/.."
root=$PWD
# Decimal points, whatever the user's locale, for printf and awk.
export LC_ALL=C

side=4096
big=8192
runs=${BENCH_RUNS:-5}
only=" ${BENCH_ROWS:-pfm hdr exr piz png tif16 seq peak} "
filter=0.5,0.75,1.25
# Every core this process may use, for shade and oiiotool alike.
threads=$(nproc 2>/dev/null || echo 1)
# The most each may take of its yardstick's time.
copy_target=2.0
hdr_target=0.7
exr_target=0.6
piz_target=0.7
tiff_target=0.5
# The frame sequence: its frames, their side, and its target.
seq_frames=24
seq_side=1024
seq_target=0.5
peak_target_mib=256
# The 8192 x 8192 images and their outputs take about 5 GiB.
big_disk_kib=$((5 * 1024 * 1024))

status=0

say() { printf '%s\n' "$*" | tee -a "$log"; }

# wanted ROW: whether BENCH_ROWS names it.
wanted() { [[ $only == *" $1 "* ]]; }

# Sets `seconds` and `peak_kib` from one run of the command; its output goes
# to the log. Returns the command's status.
measure() {
  local rc
  "$measure_tool" "$scratch/measured" "$@" >>"$log" 2>&1
  rc=$?
  read -r seconds peak_kib <"$scratch/measured" 2>/dev/null || {
    seconds=0
    peak_kib=0
  }
  return $rc
}

# median SECONDS...: to the millisecond.
median() { printf '%.3f\n' "$@" | sort -g | sed -n "$(((runs + 1) / 2))p"; }

# ratio A B: A / B to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# at_most VALUE LIMIT: "met" or "not met".
at_most() { awk -v v="$1" -v t="$2" 'BEGIN { print v <= t ? "met" : "not met" }'; }

# set_shade IN OUT FILTER: shade_cmd, the command that shades IN into OUT.
set_shade() {
  shade_cmd=("${host[@]}" shade "$module" "$1" "$2" --filter "$3" --threads "$threads")
}

# clear_out OUT: removes the file OUT, or empties the folder OUT ending in /.
clear_out() {
  case $1 in
    */) rm -rf "$1" && mkdir -p "$1" ;;
    *) rm -f "$1" ;;
  esac
}

# race NAME OUT YARD-OUT: times `shade_cmd` against `yard_cmd` (empty: shade
# alone), each once untimed to warm the page cache, then `runs` times in
# turn, so that a slow spell of the machine falls on both. Each output (a
# file, or a folder of frames when it ends in /) is removed before its run,
# so every run writes new files. Sets shade_s and yard_s, the medians, and
# pair_ratio, the median of each run's shade time over the yardstick's run
# next to it: on a shared machine, whose load drifts over a row, the two of
# one turn see the same spell where the two medians may not.
race() {
  local name=$1 out=$2 yard_out=$3 i
  local -a shade_times=() yard_times=() ratios=()
  for ((i = 0; i <= runs; i++)); do
    clear_out "$out"
    measure "${shade_cmd[@]}" || { say "bench-shade: $name: shade failed (see $log)"; return 1; }
    [ $i -gt 0 ] && shade_times+=("$seconds")
    [ ${#yard_cmd[@]} -eq 0 ] && continue
    clear_out "$yard_out"
    measure "${yard_cmd[@]}" || { say "bench-shade: $name: ${yard_cmd[0]} failed (see $log)"; return 1; }
    [ $i -gt 0 ] && yard_times+=("$seconds") &&
      ratios+=("$(ratio "${shade_times[$((i - 1))]}" "$seconds")")
  done
  rm -rf "$out" "$yard_out"
  shade_s=$(median "${shade_times[@]}")
  yard_s=
  pair_ratio=
  [ ${#yard_times[@]} -gt 0 ] && yard_s=$(median "${yard_times[@]}") &&
    pair_ratio=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  say "  $name: shade $(printf '%.3f ' "${shade_times[@]}")s${yard_s:+, yardstick $(printf '%.3f ' "${yard_times[@]}")s, ratios ${ratios[*]}}"
  return 0
}

# row FORMAT SHADE-S YARDSTICK YARD-S RATIO TARGET RESULT
row() { rows+=("$(printf '%-6s %8s  %-9s  %11s  %5s  %-7s %s' "$@")"); }

# wine_caveat FORMAT YARD-S TARGET: under Wine, a note in `notes` when
# Wine's start-up alone takes a quarter or more of the time the target
# allows shade, since the ratio then says more about Wine than about shade.
wine_caveat() {
  [ -n "$wine_start" ] || return 0
  local note
  note=$(awk -v f="$1" -v y="$2" -v t="$3" -v w="$wine_start" 'BEGIN {
    budget = y * t
    if (budget > 0 && w >= budget / 4)
      printf "%s under Wine: start-up alone (%.3f s) is %d %% of the %.3f s the target allows; the ratio says little about shade", f, w, 100 * w / budget, budget
  }')
  [ -n "$note" ] && notes+=("$note")
  return 0
}

# up_to_date OUT FROM...: true when OUT is there and newer than everything
# it is made from (the generator, shader-host, the source image).
up_to_date() {
  local out=$1 from
  shift
  [ -s "$out" ] || return 1
  for from in "$@"; do [ "$out" -nt "$from" ] || return 1; done
}

# The test images: the generator's PFM, and the HDR, EXR and PNG that
# shader-host makes from it with filter 1,1,1, so each is a file our reader
# takes. Made again only when the generator or shader-host has changed.
make_images() {
  local w=$1 name=$2 fmt
  shift 2
  if ! up_to_date "$images/$name.pfm" "$image_tool"; then
    say "  making $images/$name.pfm ($w x $w)"
    "$image_tool" "$w" "$w" "$images/$name.pfm" >>"$log" 2>&1 || return 1
  fi
  for fmt in "$@"; do
    up_to_date "$images/$name.$fmt" "$images/$name.pfm" "$host_file" && continue
    say "  making $images/$name.$fmt"
    set_shade "$images/$name.pfm" "$images/$name.$fmt" 1,1,1
    "${shade_cmd[@]}" >>"$log" 2>&1 || return 1
  done
}

# peak NAME IMAGE: the peak memory of shading IMAGE, an 8192 x 8192 image
# in `images`, into `peaks`. A build that refuses an image this large is
# reported as such, not as a failure.
peak() {
  local fmt=$1 out=$scratch/big-out.${2##*.}
  rm -f "$out"
  set_shade "$images/$2" "$out" "$filter"
  if ! measure "${shade_cmd[@]}"; then
    rm -f "$out"
    local why
    why=$(tail -n 5 "$log" | grep -E '(pixels|bytes) accepted' | tail -n 1)
    if [ -n "$why" ]; then
      refused=1
      peaks+=("$(printf '%-6s not measured, this build refuses the image: %s' "$fmt" "${why##*: }")")
      return 0
    fi
    say "bench-shade: peak memory, $fmt: shade failed (see $log)"
    return 1
  fi
  rm -f "$out"
  local mib=$((peak_kib / 1024))
  say "  peak memory, $fmt: $mib MiB in $(printf '%.3f' "$seconds") s"
  peaks+=("$(printf '%-6s %6s MiB  < %s MiB  %s' "$fmt" "$mib" "$peak_target_mib" \
    "$(awk -v v="$mib" -v t="$peak_target_mib" 'BEGIN { print v < t ? "met" : "not met" }')")")
}

# bench_sequence: a sequence of identical EXR frames shaded with --frames,
# beside oiiotool --frames, into `rows`. The cost is each frame's opening,
# shading and writing, which the page cache does not hide.
bench_sequence() {
  make_images "$seq_side" frame exr || { say "bench-shade: making the sequence's frame failed"; return 1; }
  local seq=$images/sequence f name r
  mkdir -p "$seq"
  for ((f = 1; f <= seq_frames; f++)); do
    name=$seq/in.$(printf %04d "$f").exr
    up_to_date "$name" "$images/frame.exr" || cp "$images/frame.exr" "$name"
  done
  shade_cmd=("${host[@]}" shade "$module" "$seq/in.#.exr" "$scratch/seq/out.#.exr"
    --frames "1-$seq_frames" --filter "$filter" --threads "$threads")
  yard_cmd=()
  [ "$have_oiio" -eq 1 ] && yard_cmd=(oiiotool --threads "$threads" --frames "1-$seq_frames"
    "$seq/in.#.exr" --mulc "$filter" -o "$scratch/oiio-seq/out.#.exr")
  race "exr x$seq_frames" "$scratch/seq/" "$scratch/oiio-seq/" || return 1
  if [ "$have_oiio" -eq 0 ]; then
    row seq "$shade_s" "(none)" - - - "no yardstick"
  else
    r=$pair_ratio
    row seq "$shade_s" oiiotool "$yard_s" "$r" "<= $seq_target" "$(at_most "$r" "$seq_target")"
  fi
  notes+=("seq: $seq_frames EXR frames of $seq_side x $seq_side, shade --frames against oiiotool --frames")
}

bench_target() {
  local target=$1 build=build/$1 helpers=build/$1/bench
  local -a helper_targets=(bench_image bench_measure)
  local wine_note=
  wine_start=
  log=$root/$build/bench-shade.txt
  summary=$root/$build/bench-shade-summary.txt
  mkdir -p "$build"
  : >"$log"
  rm -f "$summary"
  say "== bench-shade: $target"
  # The helpers run on this machine: the Windows build uses linux64's.
  if [ "$target" = win32 ]; then
    helpers=build/linux64/bench
    { cmake --preset linux64 -DMIREL_BUILD_BENCH=ON &&
      cmake --build --preset linux64 --target "${helper_targets[@]}"; } >>"$log" 2>&1 ||
      { say "bench-shade: building linux64's helpers failed"; return 1; }
    helper_targets=()
  fi
  { cmake --preset "$target" -DMIREL_BUILD_BENCH=ON &&
    cmake --build --preset "$target" --target shader-host mirel_shader "${helper_targets[@]}"; } \
    >>"$log" 2>&1 || { say "bench-shade: building $target failed"; return 1; }
  image_tool=$root/$helpers/bench_image
  measure_tool=$root/$helpers/bench_measure
  module=$root/$build/Mirel.shd
  if [ "$target" = win32 ]; then
    host_file=$root/$build/shader-host.exe
    host=("$root/cmake/toolchains/wine-run.sh" "$root/$build/wineprefix" "$host_file")
  else
    host_file=$root/$build/shader-host
    host=("$host_file")
  fi
  images=$root/$build/bench-images
  scratch=$images/out
  mkdir -p "$scratch"

  make_images "$side" gradient hdr exr png || { say "bench-shade: making the images failed"; return 1; }
  # shader-host writes float TIFF from the PFM: the 16-bit one is
  # oiiotool's, Deflate, which shade keeps as it is.
  # The PIZ one from the ZIP one, which shade keeps but for the compression.
  if ! up_to_date "$images/gradient-piz.exr" "$images/gradient.exr" "$host_file"; then
    say "  making $images/gradient-piz.exr"
    set_shade "$images/gradient.exr" "$images/gradient-piz.exr" 1,1,1
    "${shade_cmd[@]}" --compression piz >>"$log" 2>&1 ||
      { say "bench-shade: making the PIZ image failed"; return 1; }
  fi
  if command -v oiiotool >/dev/null 2>&1 &&
    ! up_to_date "$images/gradient.tif" "$images/gradient.pfm"; then
    say "  making $images/gradient.tif (16-bit, with oiiotool)"
    oiiotool "$images/gradient.pfm" -d uint16 --compression zip \
      -o "$images/gradient.tif" >>"$log" 2>&1 || { say "bench-shade: making the TIFF failed"; return 1; }
  fi

  if [ "$target" = win32 ]; then
    # What Wine itself costs each run: its start-up (the prefix is made on
    # the first run, here) and the memory of a program that does nothing.
    "${host[@]}" help >/dev/null 2>&1
    local -a t=()
    local i
    for ((i = 0; i < runs; i++)); do
      measure "${host[@]}" help || { say "bench-shade: shader-host.exe help failed under Wine"; return 1; }
      t+=("$seconds")
    done
    wine_start=$(median "${t[@]}")
    wine_note="under Wine: start-up alone $wine_start s and $((peak_kib / 1024)) MiB of each figure (shader-host.exe help); the yardsticks run natively"
    say "  $wine_note"
  fi

  rows=()
  peaks=()
  notes=()
  say "  timing, median of $runs after one untimed run, $threads threads"
  local r
  if wanted pfm; then
    set_shade "$images/gradient.pfm" "$scratch/shade.pfm" "$filter"
    yard_cmd=(cp --reflink=never "$images/gradient.pfm" "$scratch/copy.pfm")
    race pfm "$scratch/shade.pfm" "$scratch/copy.pfm" || return 1
    r=$pair_ratio
    row pfm "$shade_s" cp "$yard_s" "$r" "<= $copy_target" "$(at_most "$r" "$copy_target")"
    wine_caveat pfm "$yard_s" "$copy_target"
  fi

  local name file limit have_oiio=1 no_oiio
  no_oiio="oiiotool, the yardstick of hdr, exr, png, tif16 and seq, is missing: scripts/install-bench-deps.sh (as make bench runs it) or apt-get install openimageio-tools"
  command -v oiiotool >/dev/null 2>&1 || {
    have_oiio=0
    say "  $no_oiio; timing shade alone"
  }
  # Each row: its name, its image, and its limit ("-": report only).
  local -a formats=("hdr gradient.hdr $hdr_target" "exr gradient.exr $exr_target"
    "piz gradient-piz.exr $piz_target" "png gradient.png -")
  [ $have_oiio -eq 1 ] && formats+=("tif16 gradient.tif $tiff_target")
  local entry
  for entry in "${formats[@]}"; do
    read -r name file limit <<<"$entry"
    wanted "$name" || continue
    set_shade "$images/$file" "$scratch/shade-$file" "$filter"
    yard_cmd=()
    [ $have_oiio -eq 1 ] && yard_cmd=(oiiotool --threads "$threads" "$images/$file"
      --mulc "$filter" -o "$scratch/oiio-$file")
    race "$name" "$scratch/shade-$file" "$scratch/oiio-$file" || return 1
    r=$pair_ratio
    if [ $have_oiio -eq 0 ]; then
      row "$name" "$shade_s" "(none)" - - - "no yardstick"
    elif [ "$limit" = - ]; then
      row "$name" "$shade_s" oiiotool "$yard_s" "$r" - "report only"
    else
      row "$name" "$shade_s" oiiotool "$yard_s" "$r" "<= $limit" "$(at_most "$r" "$limit")"
      wine_caveat "$name" "$yard_s" "$limit"
    fi
  done
  { wanted exr || wanted piz || wanted tif16; } && notes+=("exr: float RGBA, ZIP; piz: the same image, PIZ; tif16: 16-bit RGB, Deflate")

  if wanted seq; then bench_sequence || return 1; fi

  local avail_kib
  avail_kib=$(df -Pk "$images" | awk 'NR == 2 { print $4 }')
  if ! wanted peak; then
    :
  elif [ "${avail_kib:-0}" -lt "$big_disk_kib" ] && ! [ -s "$images/big.pfm" ]; then
    peaks+=("skipped: $((avail_kib / 1024)) MiB free under $images, $((big_disk_kib / 1024)) MiB needed")
  else
    refused=0
    make_images "$big" big || { say "bench-shade: making the $big x $big image failed"; return 1; }
    peak pfm big.pfm || return 1
    if [ $refused -eq 1 ]; then
      # Nothing on this target can use it: 768 MiB back.
      rm -f "$images/big.pfm"
      peaks+=("$(printf '%-6s not run: shader-host cannot make the EXR from the PFM' exr)")
    else
      make_images "$big" big exr || { say "bench-shade: making the $big x $big EXR failed"; return 1; }
      peak exr big.exr || return 1
    fi
    if ! up_to_date "$images/big-7ch.exr" "$image_tool"; then
      say "  making $images/big-7ch.exr ($big x $big, seven channels)"
      "$image_tool" "$big" "$big" "$images/big-7ch.exr" >>"$log" 2>&1 ||
        { say "bench-shade: making the seven-channel EXR failed"; return 1; }
    fi
    peak exr7 big-7ch.exr || return 1
  fi
  rm -rf "$scratch"

  {
    echo "whole shade command, $target${wine_note:+ (Wine)}: $side x $side, $threads threads, median of $runs (s; the ratio is the median of each turn's)"
    [ -n "$wine_note" ] && echo "  $wine_note"
    printf '  %-6s %8s  %-9s  %11s  %5s  %-7s %s\n' format "shade s" yardstick "yardstick s" ratio target result
    [ ${#rows[@]} -eq 0 ] || printf '  %s\n' "${rows[@]}"
    [ ${#notes[@]} -eq 0 ] || printf '  note: %s\n' "${notes[@]}"
    if [ ${#peaks[@]} -gt 0 ]; then
      echo "  peak memory, $big x $big (pfm: float RGB; exr: float RGBA; exr7: R, G, B, A, N.x, N.y half and Z float):"
      printf '    %s\n' "${peaks[@]}"
    fi
    [ $have_oiio -eq 1 ] || echo "  $no_oiio"
  } >"$summary"
  tee -a "$log" <"$summary"
}

for target in "$@"; do
  case $target in
    linux64 | linux32 | win32) ;;
    *)
      echo "bench-shade: $target: only linux64, linux32 and win32 have shader-host to time"
      status=1
      continue
      ;;
  esac
  bench_target "$target" || status=1
done
exit $status
