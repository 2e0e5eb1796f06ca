#!/bin/sh
# Makes docs/report-example.png, the README's picture of a report page: the
# bundled sample with damage added (dropouts on one head in frames 20-34,
# on both heads in frames 60-64, three refused frames), its report, and a
# screenshot of the page in headless Chromium.
#   samples/make_report_example.sh [DVAUDIO]
set -eu
cd "$(dirname "$0")/.."
dvaudio="$(realpath "${1:-build/tools/dvaudio/dvaudio}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$work/sample-damaged.dv" <<'PY'
import sys
data = bytearray(open("samples/sample.dv", "rb").read())
F, SEQ = 120000, 12000
def audio_block(frame, seq, k):
    return frame * F + seq * SEQ + (6 + 16 * k) * 80
for f in range(20, 35):                 # one head: even DIF sequences
    for s in range(0, 10, 2):
        b = audio_block(f, s, 2 + f % 5)
        data[b + 8:b + 80] = b"\x80\x00" * 36
for f in range(60, 65):                 # both heads
    for s in range(10):
        b = audio_block(f, s, 4)
        data[b + 8:b + 80] = b"\x80\x00" * 36
for f in (75, 76, 77):                  # refused: a DIF sequence with eight audio blocks
    data[audio_block(f, 3, 4)] = 0x97
open(sys.argv[1], "wb").write(data)
PY
(cd "$work" && "$dvaudio" report -q sample-damaged.dv) || true
flags="--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars --window-size=1280,1500"
[ "$(id -u)" -eq 0 ] && flags="$flags --no-sandbox"
# shellcheck disable=SC2086
chromium $flags --user-data-dir="$work/profile" --screenshot="$PWD/docs/report-example.png" "file://$work/sample-damaged.report.html" 2>/dev/null
echo "wrote docs/report-example.png"
