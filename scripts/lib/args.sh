# shellcheck shell=bash
# The one way the scripts of scripts/ and .ci/ read their arguments, sourced
# by each of them before it does anything else:
#
#   usage="usage: scripts/NAME [--flag] [--option VALUE]"
#   . "$root/scripts/lib/args.sh"
#   args_help "$@"
#   while (($#)); do
#     case "$1" in
#       --flag) flag=true ;;
#       --option) args_value "$@"; option="$2"; shift ;;
#       *) args_refuse "unknown argument $1" ;;
#     esac
#     shift
#   done
#
# args_help WORD...    with -h or --help among the words, prints the script's
#                      head comment (its usage and what it does) and exits 0
# args_refuse TEXT     prints "NAME: TEXT" and the usage on standard error and
#                      exits 2
# args_value OPTION [VALUE...]
#                      refuses an option given without its value (or with an
#                      empty one)
# args_number OPTION VALUE
#                      refuses a value that is not a whole number above zero
#
# So asking for help, or asking wrongly, never starts any of the work.

args_help() {
  local word
  for word in "$@"; do
    case "$word" in
      -h | --help)
        # The comment below the #! line, up to the first line of code.
        sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    esac
  done
}

args_refuse() {
  # shellcheck disable=SC2154 # `usage` is the sourcing script's
  local name="${usage#usage: }"
  echo "${name%% *}: $1" >&2
  echo "$usage" >&2
  exit 2
}

args_value() {
  if (($# < 2)) || [ -z "$2" ]; then
    args_refuse "$1 needs a value"
  fi
}

args_number() {
  [[ "${2:-}" =~ ^[1-9][0-9]{0,8}$ ]] || args_refuse "$1 takes a whole number above zero, not '${2:-}'"
}
