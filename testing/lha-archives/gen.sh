#!/bin/bash
# Makes the generated LHA archives in $1 (compiles the generator first).
# gen.sh DIR bench SIZE METHOD... makes one benchmark archive per method.
set -e
src=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out/classes"
javac -d "$out/classes" -cp /usr/share/java/jlha.jar "$src/LhaGen.java"
java -cp "/usr/share/java/jlha.jar:$out/classes" LhaGen "$@"
