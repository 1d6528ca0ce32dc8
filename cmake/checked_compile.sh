#!/bin/sh
# Compiles one file of src/ and refuses what the compiler included across the
# layers (cmake/layers.cmake), whatever the spelling that led to each header:
# a path through "..", a macro, a digraph, a continued line, a file of any
# name. The compiler reports the tree of headers it read (-H, on standard
# error); its own messages pass through unchanged, and the tree's edges that
# start at a file of the project go to check_compiled_includes.cmake. A
# refusal fails the compile and removes its object, so that the next build
# compiles and judges it again.
#
#   checked_compile.sh CMAKE SOURCE_DIR BINARY_DIR [FLAG...] -- [LAUNCHER...] COMPILER ARG...
#
# FLAGs are added to the compile (clang's -fshow-skipped-includes). The build
# sets it as the compiler launcher of every library and program under src/
# (vk_check_layer_includes_in_build); the object and the source are the
# arguments of -o and -c.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cmake=$1 source_dir=$2 binary_dir=$3
shift 3
flags=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  flags="$flags $1"
  shift
done
[ $# -gt 0 ] && shift

object="" source="" previous=""
for argument in "$@"; do
  case "$previous" in
    -o) object=$argument ;;
    -c) source=$argument ;;
  esac
  previous=$argument
done
if [ -z "$object" ] || [ -z "$source" ]; then
  # Not a compile of one file (a link, a preprocessing): nothing to judge.
  exec "$@"
fi

messages="$object.messages" edges="$object.includes" refusals="$object.refusals"
rm -f "$messages" "$edges" "$refusals"
# shellcheck disable=SC2086 # the flags are words
"$@" $flags -H 2>"$messages"
status=$?

# The tree's lines are ". path", ".. path" (one dot per level); GCC ends it
# with a list of headers without include guards, one path a line.
# Everything else is the compiler's own.
# Files of the project are named by their path below src/, or below the
# folders the build generates sources and headers of src/ in.
real() { (cd "$1" 2>/dev/null && pwd -P) || echo "$1"; }
if ! awk -v edges="$edges" -v source="$source" -v cwd="$(pwd -P)" \
  -v roots="$source_dir/src|$(real "$source_dir/src")|$binary_dir/src|$(real "$binary_dir")/src|\
$binary_dir/generated|$(real "$binary_dir")/generated" '
function normal(path,    count, parts, kept, i, out) {
  if (substr(path, 1, 1) != "/") path = cwd "/" path
  count = split(path, parts, "/")
  kept = 0
  for (i = 1; i <= count; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") { if (kept > 0) kept--; continue }
    stack_of_parts[++kept] = parts[i]
  }
  out = ""
  for (i = 1; i <= kept; i++) out = out "/" stack_of_parts[i]
  return out == "" ? "/" : out
}
# The path below src/ of a file of the project, or "" for any other file.
function below_src(path,    i) {
  for (i = 1; i <= root_count; i++) {
    if (index(path, root[i] "/") == 1) return substr(path, length(root[i]) + 2)
  }
  return ""
}
BEGIN { root_count = split(roots, root, "|"); tree[0] = normal(source); guards = 0 }
/^\.+ / {
  depth = index($0, " ") - 1
  tree[depth] = normal(substr($0, depth + 2))
  parent = below_src(tree[depth - 1])
  if (parent != "") {
    print parent "\t" tree[depth - 1] "\t" below_src(tree[depth]) "\t" tree[depth] > edges
  }
  next
}
/^Multiple include guards may be useful for:$/ { guards = 1; next }
guards && /^[^ :|]+$/ { next }
{ guards = 0; print > "/dev/stderr" }
END { close(edges) }
' "$messages"
then
  # Without the tree nothing can be judged; the compiler's own messages are
  # at least not lost.
  cat "$messages" >&2
  echo "checked_compile.sh: could not read the header tree of $source" >&2
  rm -f "$messages" "$edges" "$object"
  exit 1
fi
rm -f "$messages"
if [ "$status" -ne 0 ]; then
  rm -f "$edges"
  exit "$status"
fi

touch "$edges"
"$cmake" -DVK_EDGES="$edges" -DVK_REFUSALS="$refusals" -P "$here/check_compiled_includes.cmake"
judged=$?
rm -f "$edges"
if [ "$judged" -ne 0 ] || [ -s "$refusals" ]; then
  [ -s "$refusals" ] && cat "$refusals" >&2
  rm -f "$refusals" "$object"
  exit 1
fi
rm -f "$refusals"
exit 0
