#!/usr/bin/env python3
"""Checks the test files tests/<folder>/*Test.cpp, which are compiled a few to
a unit and linked into one program per folder: a clash between two files of a
folder would compile and then fail, or run a test twice, only at run time.

Reports, as `file:line: message`, and exits 1 when
- a test file lacks its namespace <File>File (its base name + "File");
- a fixture name (the class a TEST_F or TEST_P names, or a class deriving
  from testing::Test or testing::TestWithParam) is found in two files of a
  folder, or is also the suite of a plain TEST there;
- a Suite.Name of TEST, TEST_F or TEST_P is defined twice in a folder.

    check_test_files.py [TESTS_DIR]   (default: the tests/ beside scripts/)
    check_test_files.py --self-test
"""
import os
import re
import sys
import tempfile

# Test macros whose first argument is a fixture class.
FIXTURE_MACROS = ("TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P")

TEST_RE = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")
CLASS_RE = re.compile(r"\b(?:class|struct)\s+(\w+)(?:\s+final)?\s*:([^{;]*)\{")
TESTING_BASE_RE = re.compile(r"\btesting\s*::\s*(?:TestWithParam|Test)\b")
NAMESPACE_RE = re.compile(r"\bnamespace\s+(\w+)\s*\{")
RAW_PREFIXES = ("R", "u8R", "uR", "UR", "LR")
RAW_STRING_RE = re.compile(r'([^()\\\s"]{0,16})\(')


def blank_code(text):
    """The text with comments, string and character literals made spaces;
    line breaks stay, so offsets and lines are those of the file."""
    out = list(text)
    n = len(text)
    i = 0

    def blank(start, end):
        for k in range(start, min(end, n)):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c == '"':
            # A raw string: R, after an encoding prefix or none, right before the quote.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
                k -= 1
            raw = RAW_STRING_RE.match(text, i + 1) if text[k:i] in RAW_PREFIXES else None
            start = k if raw else i
            if raw:
                close = ")" + raw.group(1) + '"'
                end = text.find(close, raw.end())
                end = n if end < 0 else end + len(close)
            else:
                end = i + 1
                while end < n and text[end] not in '"\n':
                    end += 2 if text[end] == "\\" else 1
                end += 1
            blank(start, end)
            i = end
        elif c == "'" and not is_digit_separator(text, i):
            end = i + 1
            while end < n and text[end] not in "'\n":
                end += 2 if text[end] == "\\" else 1
            end += 1
            blank(i, end)
            i = end
        else:
            i += 1
    return "".join(out)


def is_digit_separator(text, i):
    """Whether the quote at i sits inside a number, as in 1'000."""
    k = i
    while k > 0 and (text[k - 1].isalnum() or text[k - 1] in "_.'"):
        k -= 1
    return k < i and text[k].isdigit()


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


class TestFile:
    """What one test file defines, each with the line it is on."""

    def __init__(self, path, label):
        self.path = path
        self.label = label
        with open(path, encoding="utf-8", errors="replace") as f:
            code = blank_code(f.read())
        self.namespaces = [(m.group(1), line_of(code, m.start())) for m in NAMESPACE_RE.finditer(code)]
        self.tests = []  # (macro, suite, name, line)
        self.fixtures = {}  # name -> first line
        for m in TEST_RE.finditer(code):
            macro, suite, name = m.groups()
            line = line_of(code, m.start())
            self.tests.append((macro, suite, name, line))
            if macro in FIXTURE_MACROS:
                self.fixtures.setdefault(suite, line)
        for m in CLASS_RE.finditer(code):
            if TESTING_BASE_RE.search(m.group(2)):
                line = line_of(code, m.start())
                self.fixtures[m.group(1)] = min(self.fixtures.get(m.group(1), line), line)


def check_folder(files):
    """Problems of the test files of one folder, as (label, line, message)."""
    problems = []
    for f in files:
        expected = os.path.splitext(os.path.basename(f.path))[0] + "File"
        if not any(name == expected for name, _ in f.namespaces):
            misnamed = [(name, line) for name, line in f.namespaces if name.endswith("TestFile")]
            if misnamed:
                name, line = misnamed[0]
                problems.append((f.label, line, "namespace %s: this file's namespace is %s" % (name, expected)))
            else:
                problems.append((f.label, 1, "no namespace %s: a test file keeps its code in it" % expected))

    fixture_at = {}  # fixture name -> (label, line) of its first file
    for f in files:
        for name, line in sorted(f.fixtures.items(), key=lambda item: item[1]):
            if name in fixture_at:
                first = fixture_at[name]
                problems.append((f.label, line, "fixture %s is also a fixture in %s:%d" % (name, *first)))
            else:
                fixture_at[name] = (f.label, line)

    test_at = {}  # (suite, name) -> (label, line) of its first definition
    for f in files:
        for macro, suite, name, line in f.tests:
            if macro == "TEST" and suite in fixture_at:
                problems.append((f.label, line, "suite %s of a TEST is a fixture in %s:%d" % (suite, *fixture_at[suite])))
            key = (suite, name)
            if key in test_at:
                problems.append((f.label, line, "%s.%s is also defined in %s:%d" % (suite, name, *test_at[key])))
            else:
                test_at[key] = (f.label, line)
    return problems


def check_tests_dir(tests_dir):
    """Problems of every folder of tests_dir, and how many files were read."""
    problems = []
    count = 0
    base = os.path.dirname(os.path.abspath(tests_dir))
    for folder in sorted(os.listdir(tests_dir)):
        path = os.path.join(tests_dir, folder)
        if not os.path.isdir(path):
            continue
        names = sorted(name for name in os.listdir(path) if name.endswith("Test.cpp"))
        files = [TestFile(os.path.join(path, name), os.path.relpath(os.path.join(path, name), base))
                 for name in names]
        count += len(files)
        problems.extend(check_folder(files))
    return problems, count


# Self-test: tiny test files in a temporary tests/ folder, and the problems
# expected of them as (file, line, part of the message).
FIXTURE = "class %s : public ::testing::Test\n{\n};\n"
SELF_TEST_CASES = [
    ("a clean folder", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\n" + FIXTURE % "One" +
                         "TEST_F(One, A) {}\nTEST_F(One, B) {}\nTEST(Shared, A) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile {\nTEST(Shared, B) {}\nTEST(Other, A) {}\n}\n",
        "b/OneTest.cpp": "namespace OneTestFile\n{\n" + FIXTURE % "One" + "TEST_F(One, A) {}\n}\n",
        "a/Helper.h": "TEST(Shared, A) {}\n",
    }, []),
    ("no namespace", {
        "a/OneTest.cpp": "#include <x>\nTEST(One, A) {}\n",
    }, [("a/OneTest.cpp", 1, "no namespace OneTestFile")]),
    ("the namespace of another file", {
        "a/OneTest.cpp": "#include <x>\nnamespace TwoTestFile\n{\nTEST(One, A) {}\n}\n",
    }, [("a/OneTest.cpp", 2, "namespace TwoTestFile: this file's namespace is OneTestFile")]),
    ("a fixture class in two files", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\n" + FIXTURE % "Common" + "TEST_F(Common, A) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile\n{\nnamespace\n{\n" + FIXTURE % "Common" + "}\n}\n",
    }, [("a/TwoTest.cpp", 5, "fixture Common is also a fixture in tests/a/OneTest.cpp:3")]),
    ("a fixture of TestWithParam in two files", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\n"
                         "struct P final : public testing::TestWithParam<int> {};\nTEST_P(P, A) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile\n{\n"
                         "class P :\n    public ::testing::TestWithParam<std::string>\n{\n};\n}\n",
    }, [("a/TwoTest.cpp", 3, "fixture P is also a fixture in tests/a/OneTest.cpp:3")]),
    ("a fixture from a header named by TEST_F in two files", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\nTEST_F(Shared, A) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile\n{\n\nTEST_F(\n    Shared,\n    B) {}\n}\n",
    }, [("a/TwoTest.cpp", 4, "fixture Shared is also a fixture in tests/a/OneTest.cpp:3")]),
    ("a fixture that is the suite of a TEST", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\n" + FIXTURE % "One" + "TEST_F(One, A) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile\n{\nTEST(One, B) {}\n}\n",
    }, [("a/TwoTest.cpp", 3, "suite One of a TEST is a fixture in tests/a/OneTest.cpp:3")]),
    ("a TEST in two files", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\nTEST(Suite, Same) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile\n{\nTEST(Suite, Other) {}\nTEST(Suite, Same) {}\n}\n",
    }, [("a/TwoTest.cpp", 4, "Suite.Same is also defined in tests/a/OneTest.cpp:3")]),
    ("a TEST_F in two files", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\n" + FIXTURE % "F" + "TEST_F(F, Same) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile\n{\n" + FIXTURE % "F" + "TEST_F(F, Same) {}\n}\n",
    }, [("a/TwoTest.cpp", 3, "fixture F is also a fixture in tests/a/OneTest.cpp:3"),
        ("a/TwoTest.cpp", 6, "F.Same is also defined in tests/a/OneTest.cpp:6")]),
    ("tests in comments and literals", {
        "a/OneTest.cpp": "namespace OneTestFile\n{\n// TEST(Suite, Same)\n/* TEST_F(F, A)\n*/\n"
                         "const char* s = \"TEST(Suite, Same)\";\nconst char* r = R\"x(\n"
                         "TEST(Suite, Same) \")\" namespace TwoTestFile {\n)x\";\nint n = 1'000;\n"
                         "char q = '\"';\nTEST(Suite, Same) {}\n}\n",
        "a/TwoTest.cpp": "namespace TwoTestFile\n{\n// class F : public ::testing::Test {\n"
                         "const char* s = \"TEST(Suite, Same)\";\n}\n",
    }, []),
]


def self_test():
    failures = 0
    for title, files, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            tests_dir = os.path.join(root, "tests")
            for name, text in files.items():
                path = os.path.join(tests_dir, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            problems, _ = check_tests_dir(tests_dir)
        found = sorted((label, line, message) for label, line, message in problems)
        want = sorted(("tests/" + name, line, part) for name, line, part in expected)
        matched = len(found) == len(want) and all(
            f[0] == w[0] and f[1] == w[1] and w[2] in f[2] for f, w in zip(found, want))
        if not matched:
            failures += 1
            print("FAIL %s: expected %s, found %s" % (title, want, found))
        else:
            print("ok   %s" % title)
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    tests_dir = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
    problems, count = check_tests_dir(tests_dir)
    for label, line, message in problems:
        print("%s:%d: %s" % (label, line, message))
    print("%d test files, %d problems" % (count, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
