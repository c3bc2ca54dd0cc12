#!/usr/bin/env bash
# exrheader, a reader built apart from this project, reads the OpenEXR files
# shader-host writes: float by default, half when asked, ZIP compressed.
#   check_exrheader.sh EXRHEADER SHADER_HOST MODULE SCRATCH_DIR
set -euo pipefail
exrheader=$1 tool=$2 module=$3 scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
"$tool" demo "$module" --hdr >/dev/null
"$tool" shade "$module" mirel-preview.exr half.out --output-format exr-half >/dev/null
status=0
expect() {
  local file=$1 text=$2
  if ! grep -q -F -- "$text" "$file.txt"; then
    echo "FAIL: exrheader on $file does not say '$text':"
    cat "$file.txt"
    status=1
  fi
}
for file in mirel-preview.exr half.out; do
  "$exrheader" "$file" >"$file.txt" || { echo "FAIL: exrheader refused $file"; exit 1; }
  expect "$file" "compression (type compression): zip"
  expect "$file" "dataWindow (type box2i): (0 0) - (975 319)"
done
for c in R G B A; do
  expect mirel-preview.exr "$c, 32-bit floating-point"
  expect half.out "$c, 16-bit floating-point"
done
[ $status = 0 ] && echo "exrheader reads both files"
exit $status
