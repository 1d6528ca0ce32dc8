#!/bin/sh
# Compiles one file of src/ and refuses what the compiler included across the
# layers (cmake/layers.cmake), whatever the spelling that led to each header:
# a path through "..", a macro, a digraph, a continued line, a file of any
# name, a symbolic link, a header outside src/ that includes onwards. The
# compiler reports the tree of headers it read (-H, on standard error); its
# own messages pass through unchanged, and the tree's edges that a file of
# src/ is answerable for go to check_compiled_includes.cmake. A header the
# tree would not show, forced in by an option (-include, -imacros, a
# precompiled header), is refused before anything compiles. A refusal fails
# the compile and removes its object, so that the next build compiles and
# judges it again.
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

# Whether an argument makes the compiler read a header the source does not
# name: a forced include or a precompiled header (CMake's is a forced include
# too), which the header tree does not show.
forces_header() {
  case $1 in
    -include* | -imacros* | --include | --include=* | --imacros* | --force-include*) return 0 ;;
    -Wp,*-include* | -Wp,*-imacros*) return 0 ;;
  esac
  return 1
}

object="" source="" previous="" forced="" system_dirs=""
set -f
for argument in "$@"; do
  case "$previous" in
    -o) object=$argument ;;
    -c) source=$argument ;;
    -isystem | -idirafter) system_dirs="$system_dirs$argument|" ;;
  esac
  case $argument in
    -isystem?*) system_dirs="$system_dirs${argument#-isystem}|" ;;
    -idirafter?*) system_dirs="$system_dirs${argument#-idirafter}|" ;;
    @*)
      # A response file's words are the compiler's arguments too.
      if [ -r "${argument#@}" ]; then
        # shellcheck disable=SC2013 # its words, not its lines
        for word in $(cat "${argument#@}"); do
          forces_header "$word" && forced="$forced $word"
        done
      else
        forced="$forced $argument"
      fi
      ;;
  esac
  case "$previous" in
    -include | -imacros | --include | --imacros | --force-include | -include-pch)
      forced="$forced $argument" ;;
  esac
  if forces_header "$argument"; then
    forced="$forced $argument"
  fi
  previous=$argument
done
set +f
if [ -z "$object" ] || [ -z "$source" ]; then
  # Not a compile of one file (a link, a preprocessing): nothing to judge.
  exec "$@"
fi
if [ -n "$forced" ]; then
  echo "Layer check: the compile of $source forces a header in ($forced ), a forced include or a precompiled header the header tree does not show (cmake/layers.cmake): include the header in the file instead" >&2
  rm -f "$object"
  exit 1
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
# Every path is judged by the file it names, its links resolved: a link's
# place says nothing of what it holds. Edges start at every file of the tree
# that is not the system's (found through -isystem, or under /usr/ outside
# the checkout and the build folder): a header of tools/ or of another build
# folder that a file of src/ includes is judged as that file.
real() { (cd "$1" 2>/dev/null && pwd -P) || echo "$1"; }
real_source=$(real "$source_dir") real_binary=$(real "$binary_dir")
paths="$object.paths" resolved="$object.resolved"
{
  printf '%s\n' "$source"
  printf '%s' "$system_dirs" | tr '|' '\n'
  sed -n '/^\.\{1,\} \/usr\//d; s/^\.\{1,\} //p' "$messages"
} | sort -u >"$paths"
if ! xargs -r -d '\n' realpath -m -- <"$paths" >"$resolved"; then
  cat "$messages" >&2
  echo "checked_compile.sh: could not resolve the paths of the header tree of $source" >&2
  rm -f "$messages" "$paths" "$resolved" "$object"
  exit 1
fi
if ! awk -v edges="$edges" -v source="$source" -v cwd="$(pwd -P)" \
  -v paths="$paths" -v resolved="$resolved" -v systems="$system_dirs" \
  -v projects="$real_source|$real_binary" \
  -v roots="$source_dir/src|$real_source/src|$binary_dir/src|$real_binary/src|\
$binary_dir/generated|$real_binary/generated" '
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
function resolve(path) { return path in real_of ? real_of[path] : normal(path) }
function under(path, folder) { return folder != "" && index(path, folder "/") == 1 }
# Whether a file belongs to the system: what it includes is then none of ours.
function is_system(path,    i) {
  for (i = 1; i <= system_count; i++) if (under(path, system_dir[i])) return 1
  for (i = 1; i <= project_count; i++) if (under(path, project[i])) return 0
  return index(path, "/usr/") == 1
}
BEGIN {
  root_count = split(roots, root, "|")
  project_count = split(projects, project, "|")
  while ((getline raw < paths) > 0) {
    # One resolved path a path, or nothing can be judged.
    if ((getline real_path < resolved) <= 0) exit 2
    real_of[raw] = real_path
  }
  system_count = 0
  count = split(systems, listed, "|")
  for (i = 1; i <= count; i++) if (listed[i] != "") system_dir[++system_count] = resolve(listed[i])
  tree[0] = resolve(source)
  # The file of src/ each file of the tree is judged as: itself, or the file
  # of src/ that reached it through files of neither src/ nor the system.
  owner[0] = below_src(tree[0])
  guards = 0
}
/^\.+ / {
  depth = index($0, " ") - 1
  tree[depth] = resolve(substr($0, depth + 2))
  from = owner[depth - 1]
  header = below_src(tree[depth])
  if (from != "") {
    via = below_src(tree[depth - 1]) == "" ? tree[depth - 1] : ""
    print from "\t" tree[depth - 1] "\t" header "\t" tree[depth] "\t" via > edges
  }
  if (header != "") owner[depth] = header
  else if (from != "" && !is_system(tree[depth])) owner[depth] = from
  else owner[depth] = ""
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
  rm -f "$messages" "$paths" "$resolved" "$edges" "$object"
  exit 1
fi
rm -f "$messages" "$paths" "$resolved"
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
