#!/usr/bin/env python3
"""Writes the manual page tarvik(1) and the bash completion from the help
texts of a built tarvik: `tarvik -h` gives the commands and the global
options, `tarvik <command> -h` each command's synopsis, notes and options,
`tarvik bench -h` the presets. The build runs it after linking the program,
so neither file can say something the program does not.

usage: helpdocs.py TARVIK VERSION DATE MANPAGE COMPLETION
"""

import re
import subprocess
import sys

OPTION = re.compile(r"^  -(\S+)(?: (\S+))?(?:\t(.*))?$")
CONTINUATION = re.compile(r"^    \t(.*)$")
# "  - get   : text" (commands), "  h1cg: text" (presets), "  name\ttext"
ENTRY = re.compile(r"^\s+(?:- )?([\w.-]+)\s*(?::\s|\t)(.*)$")
OPTIONS_TITLES = ("Available options:", "Available global options:")


class Help:
    """One help text taken apart: synopsis, notes, titled sections of
    entries and lines, options (name, kind, usage) in the listed order."""

    def __init__(self, text):
        self.synopsis = ""
        self.notes = []
        self.sections = []  # (title, [("entry", name, text) | ("line", text)])
        self.options = []
        lines = text.splitlines()
        if not lines or not lines[0].startswith("Usage of "):
            raise SystemExit("helpdocs: not a usage text: %r" % text[:80])
        head = lines[0].split(":", 1)[1].strip()
        rest = lines[1:]
        if not head:  # the program's own usage: its synopsis on a line of its own
            while rest and not rest[0].strip():
                rest = rest[1:]
            head, rest = rest[0].strip(), rest[1:]
        self.synopsis = head
        current = None  # the section being read, or None for the notes
        for line in rest:
            m = OPTION.match(line)
            if m:
                self.options.append([m.group(1), m.group(2) or "", m.group(3) or ""])
                current = None
                continue
            m = CONTINUATION.match(line)
            if m and self.options:
                usage = self.options[-1][2]
                self.options[-1][2] = (usage + " " if usage else "") + m.group(1)
                continue
            if not line.strip():
                continue
            if line.endswith(":") and not line[0].isspace():
                if line in OPTIONS_TITLES:
                    current = None
                else:
                    current = (line[:-1], [])
                    self.sections.append(current)
                continue
            target = current[1] if current else None
            m = ENTRY.match(line)
            if target is not None and m:
                target.append(("entry", m.group(1), m.group(2)))
            elif target is not None:
                target.append(("line", line.strip()))
            else:
                self.notes.append(line.strip())

    def section(self, title):
        for t, body in self.sections:
            if t == title:
                return body
        raise SystemExit("helpdocs: no section %r in the usage" % title)


def helpText(tarvik, *args):
    # The usage goes to standard error; -h ends with status 0.
    p = subprocess.run([tarvik, *args, "-h"], capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise SystemExit("helpdocs: %s %s -h ended with status %d" % (tarvik, " ".join(args), p.returncode))
    return p.stderr + p.stdout


# --- the manual page ---------------------------------------------------------

def roff(text):
    """Text for a roff line: backslashes, option dashes and leading dots
    escaped."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(^|[\s(\"'\[,/])-", lambda m: m.group(1) + "\\-", text)
    text = re.sub(r"(\\-)-", r"\1\\-", text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def optionItem(name, kind, usage):
    head = ".B \\-" + roff(name) if not kind else '.BI "\\-%s " %s' % (roff(name), roff(kind))
    return [".TP", head, roff(usage)]


def sectionLines(body):
    out = []
    for item in body:
        if item[0] == "entry":
            out += [".TP", ".B " + roff(item[1]), roff(item[2])]
        else:
            out += [".PP", roff(item[1])]
    return out


def manPage(version, date, program, commands):
    out = [
        '.TH TARVIK 1 "%s" "tarvik %s" "User Commands"' % (date, version),
        ".SH NAME",
        "tarvik \\- measure network throughput over HTTP/1.1, HTTP/2, HTTP/3, TCP, TLS and QUIC",
        ".SH SYNOPSIS",
        ".B tarvik",
        roff(program.synopsis.split(" ", 1)[1]),
        ".SH DESCRIPTION",
        "Tarvik is both ends of a throughput measurement: the client that moves",
        "data and counts every byte, and the speed\\-test server that answers.",
        "A command line is a list of commands run side by side; \\fBthen\\fR",
        "starts a new batch once the one before it ended.",
        "Global options come before the first command, each command's own",
        "options after its name.",
        ".SH COMMANDS",
    ]
    out += sectionLines(program.section("Available commands"))
    out += [".SH GLOBAL OPTIONS"]
    for o in program.options:
        out += optionItem(*o)
    out += [".SH COMMAND OPTIONS"]
    for name, h in commands:
        out += [".SS " + roff(name), ".nf", ".B " + roff(h.synopsis), ".fi"]
        for note in h.notes:
            out += [".PP", roff(note)]
        for title, body in h.sections:
            out += [".PP", ".I " + roff(title)]
            out += sectionLines(body)
        if h.options:
            out += [".PP", "Options:"]
            for o in h.options:
                out += optionItem(*o)
    out += [
        ".SH EXIT STATUS",
        "0 when the run ended, also when some transfers failed (each failed",
        "record carries its error); 1 for a command\\-line or set\\-up error;",
        "2 for a malformed global option.",
        ".SH FILES",
        ".TP",
        ".I /etc/default/tarvik",
        "the options of the packaged service \\fBtarvik\\-server.service\\fR",
        "(\\fBTARVIK_OPTIONS\\fR).",
        ".SH EXAMPLES",
        ".nf",
        "tarvik server \\-p 8080",
        "tarvik get \\-n 4 \\-m 10 http://host:8080/10G",
        "tarvik bench \\-s 1g h1cg then bench \\-s 1g h3g",
        ".fi",
        ".SH SEE ALSO",
        ".BR curl (1),",
        ".BR iperf3 (1),",
        ".BR systemctl (1)",
        "",
    ]
    return "\n".join(out)


# --- the bash completion -----------------------------------------------------

def shellName(name):
    return re.sub(r"[^A-Za-z0-9]", "_", name)


def completion(program, commands, presets):
    def words(xs):
        return " ".join(xs)

    out = [
        "# bash completion for tarvik(1): commands, options and bench presets.",
        "# Generated from the program's own help texts when it was built.",
        "",
        "_tarvik_commands='%s'" % words(n for n, _ in commands),
        "_tarvik_presets='%s'" % words(presets),
        "_tarvik_opts='%s'" % words("-" + o[0] for o in program.options),
        "_tarvik_vals='%s'" % words("-" + o[0] for o in program.options if o[1]),
    ]
    for name, h in commands:
        out.append("_tarvik_opts_%s='%s'" % (shellName(name), words("-" + o[0] for o in h.options)))
        out.append("_tarvik_vals_%s='%s'" % (shellName(name), words("-" + o[0] for o in h.options if o[1])))
    out.append(r'''
_tarvik() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="" cmd="" i w vals
    COMPREPLY=()
    # The command the word belongs to: the last command name seen that is
    # not the value of an option.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        if [[ -n $prev ]]; then
            prev=""
            continue
        fi
        if [[ $w == -* ]]; then
            if [[ -z $cmd ]]; then vals="$_tarvik_vals"; else eval "vals=\$_tarvik_vals_${cmd//[^A-Za-z0-9]/_}"; fi
            [[ $w != *=* && " $vals " == *" ${w/#--/-} "* ]] && prev="$w"
            continue
        fi
        [[ " $_tarvik_commands " == *" $w "* ]] && cmd="$w"
    done
    if [[ -n $prev ]]; then
        # The value of an option: files are the likely ones.
        compopt -o default 2>/dev/null
        return 0
    fi
    if [[ $cur == -* ]]; then
        local opts
        if [[ -z $cmd ]]; then opts="$_tarvik_opts"; else eval "opts=\$_tarvik_opts_${cmd//[^A-Za-z0-9]/_}"; fi
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return 0
    fi
    case "$cmd" in
    bench)
        # Presets, several separated by commas.
        local head="" last="$cur"
        if [[ $cur == *,* ]]; then head="${cur%,*},"; last="${cur##*,}"; fi
        COMPREPLY=($(compgen -W "$_tarvik_presets" -P "$head" -- "$last"))
        [[ -z $head ]] && COMPREPLY+=($(compgen -W "then" -- "$cur"))
        ;;
    from)
        compopt -o default 2>/dev/null
        COMPREPLY=($(compgen -W "then" -- "$cur"))
        ;;
    *)
        COMPREPLY=($(compgen -W "$_tarvik_commands" -- "$cur"))
        ;;
    esac
    return 0
}
complete -F _tarvik tarvik
''')
    return "\n".join(out)


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    tarvik, version, date, manFile, completionFile = sys.argv[1:]
    program = Help(helpText(tarvik))
    names = [e[1] for e in program.section("Available commands") if e[0] == "entry"]
    if not names or not program.options:
        raise SystemExit("helpdocs: no commands or no global options in the usage")
    commands = [(n, Help(helpText(tarvik, n))) for n in names]
    presets = [e[1] for name, h in commands if name == "bench"
               for e in h.section("Available benchmark") if e[0] == "entry"]
    if not presets:
        raise SystemExit("helpdocs: no bench presets in the usage")
    with open(manFile, "w") as f:
        f.write(manPage(version, date, program, commands))
    with open(completionFile, "w") as f:
        f.write(completion(program, commands, presets))


if __name__ == "__main__":
    main()
