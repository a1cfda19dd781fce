#!/bin/bash
# Checks that the deliverables of a 32-bit build are PE32 images for i386.
#   scripts/check-deliverables.sh BUILD-DIR
set -e
build=$1
status=0
for rel in tovrin/tovrin_32.exe \
           brel-channel-plugin/qv_brel_channel_handler/qv_brel_channel_handler_32.exe \
           zep_prax2_tools/qvzep-reset_32.exe zep_prax2_tools/qvzep-poll_32.exe; do
    f=$build/$rel
    if [ ! -f "$f" ]; then
        echo "check-deliverables: $rel is missing" >&2
        status=1
        continue
    fi
    # The PE header: "PE\0\0", machine 0x014c (i386), optional header magic 0x10b (PE32).
    info=$(python3 - "$f" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read(4096)
pe = struct.unpack_from('<I', data, 0x3c)[0]
sig, machine = struct.unpack_from('<4sH', data, pe)
magic = struct.unpack_from('<H', data, pe + 24)[0]
print('%s %04x %03x' % (sig == b'PE\0\0', machine, magic))
PY
)
    if [ "$info" = "True 014c 10b" ]; then
        echo "  $rel: PE32 i386"
    else
        echo "check-deliverables: $rel is not a PE32 i386 image ($info)" >&2
        status=1
    fi
done
for lib in optparse/libqvoptparse.a archive/libqvarchive.a; do
    f=$(find "$build" -name "$(basename "$lib")" -print -quit)
    if [ -z "$f" ] || ! i686-w64-mingw32-objdump -f "$f" 2>/dev/null | grep -q "file format pe-i386"; then
        echo "check-deliverables: $(basename "$lib") is missing or not i386 code" >&2
        status=1
    else
        echo "  $(basename "$lib"): i386 objects"
    fi
done
exit $status
