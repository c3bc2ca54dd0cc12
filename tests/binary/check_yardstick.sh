#!/usr/bin/env bash
# shade, from a format into itself, held to tools built apart from this
# project: oiiotool makes every fixture, exrheader and tiffinfo say that the
# output is laid out as the input was, and oiiotool's --mulc on the same
# file gives the values the output must have.
#   check_yardstick.sh OIIOTOOL EXRHEADER TIFFINFO MODULE SCRATCH HOST...
# HOST... runs shader-host (under Wine for the Windows build).
set -uo pipefail
oiiotool=$1 exrheader=$2 tiffinfo=$3 module=$4 scratch=$5
shift 5
for tool in "$oiiotool" "$exrheader" "$tiffinfo"; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "FAIL: $tool is not installed (openimageio-tools, openexr and" \
      "libtiff-tools: bash scripts/install-deps.sh), so nothing was checked"
    exit 1
  }
done
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch" || exit 1

filter=0.7,1.3,0.45 alpha=0.5
fr=${filter%%,*} fb=${filter##*,}
fg=${filter#*,} fg=${fg%,*}
size=64x48
fail=0 cases=0
failed() {
  echo "FAIL: $1: $2"
  [ $# -lt 3 ] || cat "$3"
  fail=1
}
oiio() { "$oiiotool" --threads 2 --nosoftwareattrib "$@"; }
# Noise of its own for each fixture, with values above 1 and below 0.
pattern() { echo "--pattern noise:type=uniform:min=-0.5:max=4:seed=$1 $size $2"; }

host=("$@")
# shade IN OUT NAME [FILTER]: shade's stdout and stderr in NAME.out and
# NAME.err.
run_shade() {
  local in=$1 out=$2 name=$3
  "${host[@]}" shade "$module" "$in" "$out" --filter "${4:-$filter}" \
    --alpha "$alpha" --threads 2 >"$name.out" 2>"$name.err" ||
    { failed "$name" "shade failed:" "$name.err"; return 1; }
}

# What shade may say of a round trip into the same format, named in one
# warning line: only what the module made that the output cannot hold.
expect_warning() {
  local name=$1 want=$2
  local said
  # (Windows ends its lines with CR LF.)
  said=$(grep "cannot hold" "$name.err" | sed 's/.*cannot hold: //' | tr -d '\r')
  [ "$said" = "$want" ] || failed "$name" "shade says it cannot hold '$said', not '$want'" "$name.err"
}

# --- OpenEXR -------------------------------------------------------------
# One row a part; rows of one name are the parts of one file, in order. A
# part named "-" is the file's only one. Channels are NAME:TYPE; the layout
# is oiiotool's options, attributes of every type the library has among
# them. (Joining parts, oiiotool gives every part the first one's tiles,
# and a part of mixed types the widest: the parts are made so that what
# is joined is what the table says.)
exr_table=$(
  cat <<'EOF'
scanline_piz   | -       | R:half G:half B:half A:half Z:float N.x:half N.y:half | --compression piz --origin +8+6 --fullsize 80x60+0+0 --attrib owner Yard --attrib shot sh010 --attrib:type=int take 3 --attrib:type=matrix worldtocamera 1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1 --attrib:type=vector wpos 1,2,3 --attrib:type=float[2] scale 0.5,2
tiled_zip      | -       | R:float G:float B:float A:float Z:float | --compression zip --tile 32 32 --origin -8-8 --fullsize 48x32+0+0 --attrib comments overscan
tiled_random   | -       | R:half G:half B:half A:half | --compression rle --tile 16 8 --attrib openexr:lineOrder randomY
bottom_first   | -       | R:half G:half B:half A:half | --compression zips --attrib openexr:lineOrder decreasingY --attrib PixelAspectRatio 2
mixed_types    | -       | id:uint32 R:float G:half B:half A:float Z:half | --compression none
no_alpha       | -       | R:half G:half B:half Z:float | --compression zip
lossy_b44      | -       | R:half G:half B:half A:half Z:half | --compression b44
lossy_dwaa     | -       | R:half G:half B:half A:half | --compression dwaa:60
lossy_pxr24    | -       | R:float G:float B:float A:float Z:float | --compression pxr24
parts          | beauty  | R:half G:half B:half A:half | --compression piz --tile 32 16 --attrib shot sh020
parts          | depth   | Z:float | --compression zip --tile 32 16 --origin +4+2 --fullsize 64x48+0+0
parts          | diffuse | diffuse.R:half diffuse.G:half diffuse.B:half Ci:half | --compression rle --tile 32 16
EOF
)
trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }
join() {
  local IFS=,
  echo "$*"
}

# oiiotool's -d options for channels NAME:TYPE: the first one's type for
# all, since oiiotool takes a channel's own only beside one, then those of
# the others (a uint32 channel named in its own -d comes out half).
types_of() {
  local first=${1%% *} c
  first=${first#*:}
  echo "-d $first"
  for c in $1; do
    [ "${c#*:}" = "$first" ] || echo "-d ${c%%:*}=${c#*:}"
  done
}

# The oiiotool options that make a part's channels: names, then types.
channel_options() {
  local names=() c
  for c in $1; do names+=("${c%%:*}"); done
  echo "--chnames $(join "${names[@]}") $(types_of "$1")"
}

# The reference for a part: its channels in a known order, the colour
# multiplied by the filter, alpha the module's (added in the colour's type
# where the part had none), everything else times 1; typed as the part.
reference_options() {
  local part=$1 channels=$2
  local prefix="" c name
  local names=() factors=() keep=() types=()
  [[ " $channels " == *" R:"* ]] || { [ "$part" != - ] && prefix=$part.; }
  local colour_type="" has_alpha=0
  for c in $channels; do
    name=${c%%:*}
    [ "$name" = "${prefix}A" ] && has_alpha=1
    [ "$name" = "${prefix}R" ] && colour_type=${c#*:}
  done
  for c in $channels; do
    name=${c%%:*}
    names+=("$name")
    case ${colour_type:+$name} in
      "${prefix}R") factors+=("$fr") keep+=("$name") ;;
      "${prefix}G") factors+=("$fg") keep+=("$name") ;;
      "${prefix}B")
        factors+=("$fb") keep+=("$name")
        if [ $has_alpha = 0 ]; then
          keep+=("${prefix}A=$alpha")
          types+=(-d "${prefix}A=$colour_type")
        fi
        ;;
      "${prefix}A") factors+=(1) keep+=("$name=$alpha") ;;
      *) factors+=(1) keep+=("$name") ;;
    esac
  done
  echo "--ch $(join "${names[@]}") --mulc $(join "${factors[@]}")" \
    "--ch $(join "${keep[@]}") $(types_of "$channels") ${types[*]}"
}

# The channels of part K of FILE, as exrheader says.
made_channels() {
  "$exrheader" "$1" | awk -v want="$2" '
    /^ part [0-9]+:/ { part = $2 + 0 }
    /^channels / { list = 1; next }
    list && /^    [^ ].*, .*sampling/ { if (part == want) print; next }
    { list = 0 }'
}
# The same for channels NAME:TYPE, in the file's order.
declared_channels() {
  local c
  for c in $1; do
    case ${c#*:} in
      half) echo "    ${c%%:*}, 16-bit floating-point, sampling 1 1" ;;
      float) echo "    ${c%%:*}, 32-bit floating-point, sampling 1 1" ;;
      uint32) echo "    ${c%%:*}, 32-bit unsigned integer, sampling 1 1" ;;
    esac
  done | LC_ALL=C sort
}

# exrheader's account, but for the file's own name.
header() { "$exrheader" "$1" | grep -v "^file $1:"; }

check_exr() {
  local name=$1
  shift
  local parts=("$@") k=0 files=() row part channels layout
  cases=$((cases + 1))
  for row in "${parts[@]}"; do
    IFS='|' read -r part channels layout <<<"$row"
    part=$(trim "$part") channels=$(trim "$channels") layout=$(trim "$layout")
    local naming=()
    [ "$part" = - ] || naming=(--attrib oiio:subimagename "$part")
    # Options, split into words.
    # shellcheck disable=SC2046,SC2086
    oiio $(pattern $((cases * 10 + k)) "$(wc -w <<<"$channels")") \
      $(channel_options "$channels") $layout "${naming[@]}" -o "$name.part$k.exr" ||
      { failed "$name" "oiiotool could not make part $k"; return; }
    files+=("$name.part$k.exr")
    k=$((k + 1))
  done
  if [ $k = 1 ]; then
    mv "${files[0]}" "$name.exr"
  else
    oiio "${files[@]}" --siappendall -o "$name.exr" ||
      { failed "$name" "oiiotool could not join the parts"; return; }
  fi
  k=0
  for row in "${parts[@]}"; do
    IFS='|' read -r part channels layout <<<"$row"
    made_channels "$name.exr" $k >"$name.made$k.txt"
    declared_channels "$(trim "$channels")" >"$name.declared$k.txt"
    diff "$name.declared$k.txt" "$name.made$k.txt" >"$name.made$k.diff" ||
      { failed "$name" "oiiotool made part $k other than the table says:" "$name.made$k.diff"; return; }
    k=$((k + 1))
  done
  run_shade "$name.exr" "$name.out.exr" "$name" || return
  expect_warning "$name" ""

  # Every header field comes back as it was: the one change shade makes
  # is the alpha channel of a part that had none, which the output takes
  # from the module, in the colour's type (as shade --help says).
  header "$name.exr" >"$name.in.txt"
  header "$name.out.exr" >"$name.out.txt"
  grep -vxF -f "$name.in.txt" "$name.out.txt" |
    grep -E '^    ([^ ]+\.)?A, ' >"$name.added.txt"
  grep -vxF -f "$name.added.txt" "$name.out.txt" >"$name.kept.txt"
  diff "$name.in.txt" "$name.kept.txt" >"$name.header.diff" ||
    failed "$name" "exrheader says the headers differ (< input, > output):" "$name.header.diff"

  # The values of each part, as oiiotool computes them, exactly: the same
  # float products rounded to the same type, and compressed by the same
  # library when the compression is lossy.
  k=0
  for row in "${parts[@]}"; do
    IFS='|' read -r part channels layout <<<"$row"
    part=$(trim "$part") channels=$(trim "$channels") layout=$(trim "$layout")
    # shellcheck disable=SC2046,SC2086
    oiio "$name.exr" --subimage $k $(reference_options "$part" "$channels") $layout \
      -o "$name.ref$k.exr" || { failed "$name" "oiiotool could not make the reference of part $k"; return; }
    oiio "$name.out.exr" --subimage $k "$name.ref$k.exr" --fail 0 --diff >"$name.diff$k.txt" ||
      failed "$name" "part $k differs from oiiotool --mulc:" "$name.diff$k.txt"
    k=$((k + 1))
  done
}

for name in $(cut -d'|' -f1 <<<"$exr_table" | sed 's/ *$//' | uniq); do
  mapfile -t rows < <(grep "^$name " <<<"$exr_table" | cut -d'|' -f2-)
  check_exr "$name" "${rows[@]}"
done

# --- TIFF and PNG --------------------------------------------------------
# Channels, the sample type, the layout as oiiotool's options, and what
# shade must say the output cannot hold: the module's alpha, where the
# layout has none, and in 8 and 16 bits the values the filter takes above 1.
tiff_table=$(
  cat <<'EOF'
grey8_lzw        | 1 | uint8  | --compression lzw                                     | alpha, values above 1
rgb8_tiles       | 3 | uint8  | --compression none --tile 16 16                       | alpha, values above 1
rgba8_packbits   | 4 | uint8  | --compression packbits --attrib tiff:RowsPerStrip 5   | values above 1
grey16_tiles     | 1 | uint16 | --compression zip --tile 32 16                        | alpha, values above 1
rgb16_lzw        | 3 | uint16 | --compression lzw --attrib tiff:RowsPerStrip 7        | alpha, values above 1
rgba16_tiles     | 4 | uint16 | --compression none --tile 16 32                       | values above 1
rgb8_planes      | 3 | uint8  | --compression lzw --planarconfig separate             | alpha, values above 1
greyf_packbits   | 1 | float  | --compression packbits                                | alpha
greyaf_zip       | 2 | float  | --compression zip                                     |
rgbf_tiles       | 3 | float  | --compression zip --tile 16 16                        | alpha
rgbaf_lzw        | 4 | float  | --compression lzw --attrib tiff:RowsPerStrip 3        |
EOF
)
tiff_fields='^  (Image Width|Bits/Sample|Sample Format|Compression Scheme|Photometric|Samples/Pixel|Extra Samples|Planar Configuration|Tile Width|Rows/Strip|Predictor)'

names_of() {
  case $1 in 1) echo Y ;; 2) echo Y,A ;; 3) echo R,G,B ;; 4) echo R,G,B,A ;; esac
}

# The values against oiiotool's: the colour times the filter (a grey
# image's by the grey filter's part), alpha the module's where the output
# has one (a PNG always has). Exactly for float; 8- and
# 16-bit samples shade decodes from sRGB and multiplies in linear light,
# so oiiotool's are taken through its own sRGB conversion, whose curve and
# rounding are not shade's: a sample may land one code value away (and
# half a code more covers the float error of oiiotool's difference).
check_values() {
  local name=$1 n=$2 type=$3 ext=$4 mulc keep
  case $n in
    1) mulc=$fg keep=Y ;;
    2) mulc=$fg,1 keep=Y,A=$alpha ;;
    3) mulc=$filter keep=R,G,B ;;
    4) mulc=$filter,1 keep=R,G,B,A=$alpha ;;
  esac
  [ "$ext" = png ] && [ "$n" = 3 ] && keep=R,G,B,A=$alpha
  local ops=(--mulc "$mulc" --ch "$keep") tolerance=0
  if [ "$type" != float ]; then
    # Alpha is linear, as stored: neither conversion touches it.
    ops=(--colorconvert:unpremult=0 sRGB linear "${ops[@]}"
      --colorconvert:unpremult=0 linear sRGB)
    local top=255
    [ "$type" = uint16 ] && top=65535
    tolerance=$(awk "BEGIN { print 1.5 / $top }")
  fi
  # Alpha as stored, not multiplied into the colour as oiiotool would.
  local raw=(--iconfig oiio:UnassociatedAlpha 1)
  oiio "${raw[@]}" "$name.$ext" "${ops[@]}" -d "$type" -o "$name.ref.$ext" ||
    { failed "$name" "oiiotool could not make the reference"; return; }
  oiio "${raw[@]}" "$name.out.$ext" "${raw[@]}" "$name.ref.$ext" \
    --fail "$tolerance" --diff >"$name.diff.txt" ||
    failed "$name" "the values differ from oiiotool's (tolerance $tolerance):" "$name.diff.txt"
}

# Fixtures of 0 to 1 for 8 and 16 bits, which hold no more; float's go
# above and below.
make_fixture() {
  local name=$1 n=$2 type=$3 layout=$4 range=min=0:max=1
  [ "$type" = float ] && range=min=-0.5:max=4
  cases=$((cases + 1))
  # shellcheck disable=SC2086
  oiio --pattern "noise:type=uniform:$range:seed=$((cases + 30))" $size "$n" \
    --chnames "$(names_of "$n")" -d "$type" $layout -o "$name" ||
    { failed "$name" "oiiotool could not make the fixture"; return 1; }
}

while IFS='|' read -r name n type layout warning; do
  name=$(trim "$name") n=$(trim "$n") type=$(trim "$type")
  layout=$(trim "$layout") warning=$(trim "$warning")
  make_fixture "$name.tif" "$n" "$type" "$layout" || continue
  # A grey image stays grey through a grey filter (through another it is
  # written RGB, the module's colour kept).
  grey=$filter
  [ "$n" -le 2 ] && grey=$fg,$fg,$fg
  run_shade "$name.tif" "$name.out.tif" "$name" "$grey" || continue
  expect_warning "$name" "$warning"
  "$tiffinfo" "$name.tif" 2>&1 | grep -E "$tiff_fields" >"$name.in.txt"
  "$tiffinfo" "$name.out.tif" 2>&1 | grep -E "$tiff_fields" >"$name.out.txt"
  diff "$name.in.txt" "$name.out.txt" >"$name.layout.diff" ||
    failed "$name" "tiffinfo says the layouts differ (< input, > output):" "$name.layout.diff"
  check_values "$name" "$n" "$type" tif
done <<<"$tiff_table"

for n in 3 4; do
  name=png$n
  make_fixture "$name.png" "$n" uint8 "" || continue
  run_shade "$name.png" "$name.out.png" "$name" || continue
  expect_warning "$name" "values above 1"
  check_values "$name" "$n" uint8 png
done

if [ $fail = 0 ]; then
  echo "PASS: $cases round trips kept their layouts and agree with oiiotool"
  cd / && rm -rf "$scratch"
fi
exit $fail
