# Builds the process trees of the owned-process-tree tests. Every process
# prints its pid on a line of its own.
#
#   process_tree.sh leader EXIT_CODE|hold|read none|hold|read
#
# The leader prints its pid, then (unless "none") starts a middle process in a
# new session, which starts the grandchild in the background and exits at
# once: the grandchild is detached twice over and loses its parent. The
# grandchild ignores SIGTERM. "hold" sleeps for good, "read" waits for a line
# or the end of standard input, and a number is the leader's exit code.
case "$1" in
leader)
  echo $$
  exec 3<&0
  if [ "$3" != none ]; then
    # A background job reads /dev/null unless redirected: fd 3 keeps the input.
    setsid /bin/sh "$0" middle "$3" 0<&3 &
    wait
  fi
  case "$2" in
    hold) trap '' TERM; exec sleep 100000 ;;
    read) read -r line; exit 0 ;;
    *) exit "$2" ;;
  esac ;;
middle)
  echo $$
  exec 3<&0
  /bin/sh "$0" grandchild "$2" 0<&3 &
  exit 0 ;;
grandchild)
  trap '' TERM
  echo $$
  case "$2" in
    hold) exec sleep 100000 ;;
    read) read -r line ;;
  esac ;;
esac
