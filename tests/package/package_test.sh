#!/usr/bin/env bash
# The Debian package end to end: cpack makes it from the build, lintian
# reads it, dpkg installs it into a throw-away root (its own database,
# nothing of the machine's touched) and purges it again; in between the
# installed program runs, its manual page renders, systemd-analyze checks
# the unit and the bash completion completes commands, options and presets.
#
# usage: package_test.sh BUILD_DIR PACKAGE_VERSION PROGRAM_VERSION
set -euo pipefail
build="$1" version="$2" programVersion="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- build ---------------------------------------------------------------
arch="$(dpkg --print-architecture)"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/tarvik_${version}_${arch}.deb"
[[ -f $deb ]] || fail "no $deb: $(ls "$work/out")"

# Depends from dpkg-shlibdeps: the shared libraries the program loads.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for lib in libc6 libstdc++6 libssl3 libgnutls30; do
  [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$(dpkg-deb -f "$deb" Package Version Architecture)" == \
  "Package: tarvik"$'\n'"Version: $version"$'\n'"Architecture: $arch" ]] || fail "control fields"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/tarvik ||
  fail "/etc/default/tarvik is not a conffile"

# No error and no warning. Lintian's notes (-I) left: the help texts'
# spellings, which are the program's fixed texts ("informations",
# "optionnal"); the .comment section and lazy binding, which the build
# keeps for every binary alike; no init.d script, as the service is
# systemd's alone.
lintian --fail-on error,warning "$deb" ||
  fail "lintian"

# --- install into a root of its own ------------------------------------------
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkgr() { dpkg --root="$root" --force-not-root --log=/dev/null "$@"; }
# Depends name the machine's libraries, which this root has no record of.
dpkgr --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tarvik)" == "install ok installed" ]] ||
  fail "not installed"
for f in /usr/bin/tarvik /usr/share/man/man1/tarvik.1.gz /usr/share/bash-completion/completions/tarvik \
  /lib/systemd/system/tarvik-server.service /etc/default/tarvik /usr/share/doc/tarvik/copyright; do
  [[ -f $root$f ]] || fail "$f not installed"
done
# Installed, not enabled: nothing links the unit into a target.
if [[ -d $root/etc/systemd ]] && find "$root/etc/systemd" -name 'tarvik*' | grep -q .; then
  fail "the service was enabled on installation"
fi

# --- the program ---------------------------------------------------------
bin="$root/usr/bin/tarvik"
out="$("$bin" -version)"
[[ $out == "Tarvik version: $programVersion" ]] || fail "-version printed: $out"
# Stripped: the package carries no debugging information.
file -b "$bin" | grep -q ', stripped' || fail "the binary is not stripped: $(file -b "$bin")"

# --- the manual page: renders without a warning, names every command and
# every option the installed program lists ------------------------------------
page="$(MANWIDTH=100 man --warnings -l "$root/usr/share/man/man1/tarvik.1.gz" 2>"$work/man.err")"
[[ ! -s $work/man.err ]] || { cat "$work/man.err"; fail "man reported problems"; }
for title in NAME SYNOPSIS COMMANDS "GLOBAL OPTIONS" "COMMAND OPTIONS" "EXIT STATUS"; do
  grep -qx "$title" <<<"$page" || fail "no section $title in the manual page"
done
commands="$("$bin" -h 2>&1 | sed -n 's/^  - \([a-z]*\) *:.*/\1/p')"
[[ $(wc -w <<<"$commands") -ge 10 ]] || fail "commands in tarvik -h: $commands"
grep -- '^  -' < <("$bin" -h 2>&1) | awk '{print $1}' | while read -r opt; do
  grep -qF -- "$opt" <<<"$page" || fail "global option $opt missing from the manual page"
done
for c in $commands; do
  grep -qE "^   $c\$" <<<"$page" || fail "command $c has no subsection"
  # The subsection of this command, up to the next one.
  section="$(awk -v c="$c" '$0 == "   " c {on = 1; next} on && /^   [a-z]+$/ {exit} on' <<<"$page")"
  "$bin" "$c" -h 2>&1 | grep -- '^  -' | awk '{print $1}' | while read -r opt; do
    grep -qE -- "^ +$opt( |\$)" <<<"$section" || fail "option $opt of $c missing from its subsection"
  done
done

# --- the unit ------------------------------------------------------------
# The units it names (targets) are the machine's, copied beside it; the
# program it runs and the page of its Documentation= are the root's.
mkdir -p "$root/usr/lib/systemd"
cp -a /lib/systemd/system "$root/usr/lib/systemd/"
MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" tarvik-server.service \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[[ ! -s $work/verify.log ]] || { cat "$work/verify.log"; fail "systemd-analyze verify reported problems"; }
unit="$root/lib/systemd/system/tarvik-server.service"
for line in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes EnvironmentFile=/etc/default/tarvik; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# The command line the unit runs is one the program accepts.
(
  # shellcheck source=/dev/null
  source "$root/etc/default/tarvik"
  # shellcheck disable=SC2086
  "$bin" -test $TARVIK_OPTIONS >"$work/test.log" 2>&1
) || { cat "$work/test.log"; fail "the default TARVIK_OPTIONS are refused"; }

# --- the completion ------------------------------------------------------
complete_words() {
  # The words offered for the last word of the line given.
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tarvik
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ \
    "$root/usr/share/bash-completion/completions/tarvik" "$@"
}
check_completion() {
  local want="$1"
  shift
  local got
  got="$(complete_words "$@")"
  [[ $got == "$want " ]] || fail "completion of '$*': '$got', want '$want'"
}
check_completion "get" tarvik ge
check_completion "-maxtime -memprofile" tarvik -m
check_completion "server" tarvik -json out.json se
check_completion "-connect-timeout -connections" tarvik rpm -conn
check_completion "-connect-timeout" tarvik get -conn
check_completion "-s -self" tarvik server -s
check_completion "h3g h3p" tarvik bench h3
check_completion "h1cg,h2cg h1cg,h2cp" tarvik bench -s 1g h1cg,h2c
check_completion "qg qgg qgp qp quic" tarvik server -p 8080 then bench q
check_completion "then" tarvik server -p 8080 the
# The value of an option is the shell's to complete (files), not a command.
check_completion "" tarvik -json ""
check_completion "" tarvik get -size ""
for c in $commands; do
  grep -qw "$c" <<<"$(complete_words tarvik "$c")" || fail "command $c does not complete"
done
"$bin" bench -h 2>&1 | sed -n 's/^  \([a-z0-9]*\) *: .*/\1/p' | while read -r p; do
  grep -qw "$p" <<<"$(complete_words tarvik bench "$p")" || fail "preset $p does not complete"
done

# --- removal -------------------------------------------------------------
dpkgr --purge tarvik >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
left="$(find "$root" -type f -path '*tarvik*' -not -path "$root/var/lib/dpkg/*")"
[[ -z $left ]] || fail "left after purge: $left"
echo "package $deb: built, installed, checked and purged"
