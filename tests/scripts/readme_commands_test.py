"""Every script of this checkout that the README runs as a command exists and is executable."""

import os
import re
import unittest

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# A path into the checkout's script folders, as a command's first word.
SCRIPT = re.compile(r"^(?:\./)?((?:scripts|bench|deploy|tests|fuzz|\.ci)/[\w./-]+)$")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")


def command_scripts(text):
    """(line number, path) of each script that a shell block or an inline code span of the
    text runs as a command: its first word after any VAR=value assignments. An inline span
    runs a command when arguments follow the path; a path alone names a file."""
    found = []
    shell = False
    fence = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fence = not fence
            shell = fence and line[3:].strip() in ("sh", "bash", "shell", "console")
            continue
        if fence and not shell:
            continue
        commands = [line] if fence else re.findall(r"`([^`]+)`", line)
        for command in commands:
            for part in re.split(r"\s*(?:&&|\|\||;|\|)\s*", command.split("#")[0]):
                words = [w for w in part.split() if not ASSIGNMENT.match(w)]
                if not fence and len(words) < 2:
                    continue
                if words and (m := SCRIPT.match(words[0])):
                    found.append((number, m.group(1)))
    return found


class ReadmeCommands(unittest.TestCase):
    def test_the_parser_finds_commands_and_nothing_else(self):
        text = "\n".join([
            "```sh",
            "CREDENTIALS_FILE_LOCATION=u.json scripts/fleet.sh 6 --out x  # scripts/not.sh",
            "cd build && ./bench/run.sh --quick | tail -5",
            "```",
            "```json",
            '{"path": "scripts/in-json.sh"}',
            "```",
            "Run `bench/tsung.py --server ejabberd` or `SHARD_INDEX=1 scripts/x.sh -n`;",
            "`scripts/setup.sh`'s list, `tests/scale/` and `docs/fleetload.1` are files.",
        ])
        self.assertEqual(command_scripts(text), [(2, "scripts/fleet.sh"), (3, "bench/run.sh"),
                                                 (8, "bench/tsung.py"), (8, "scripts/x.sh")])

    def test_every_script_the_readme_runs_is_executable(self):
        with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
            found = command_scripts(f.read())
        self.assertIn("bench/tsung.py", [path for _, path in found])
        for number, path in found:
            with self.subTest(path, line=number):
                full = os.path.join(REPO, path)
                self.assertTrue(os.path.isfile(full), "README line %d: %s is missing" % (number, path))
                self.assertTrue(os.stat(full).st_mode & 0o111,
                                "README line %d: %s is not executable" % (number, path))


if __name__ == "__main__":
    unittest.main()
