#!/usr/bin/python3
"""scripts/wine-run judges a GoogleTest program by the result file it writes: a run
whose tests all passed and whose Wine then died in its loader's exit assertion counts
as passed; a failed test, a missing result file or any other failure stays a failure.
A fake wine64 (FERROVANE_WINE_BIN) plays each case; it writes the report the program
would have written, says what the program and Wine would say, and exits."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "wine-run")
LOADER_ASSERTION = ("Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion "
                    "`ns != LM_ID_BASE || i == nloaded' failed!")

# The fake's cases: what it writes where --gtest_output points, what it prints on
# standard error at the end, and its exit status.
PASSED = {"tests": 1, "failures": 0, "disabled": 0, "errors": 0, "name": "AllTests",
          "testsuites": [{"name": "LocalTimeTest", "tests": 1, "failures": 0,
                          "testsuite": [{"name": "roundTrips", "result": "COMPLETED"}]}]}
FAILED = dict(PASSED, failures=1)
LISTING = {"tests": 1, "name": "AllTests",
           "testsuites": [{"name": "LocalTimeTest", "tests": 1,
                           "testsuite": [{"name": "roundTrips"}]}]}

FAKE_WINE = r'''#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
if args[:1] == ["wineboot"]:
    sys.exit(0)
with open(os.environ["FAKE_WINE_ARGS"], "w") as f:
    json.dump(args, f)
case = json.loads(os.environ["FAKE_WINE_CASE"])
for arg in args:
    if arg.startswith("--gtest_output=json:Z:") and case["report"] is not None:
        with open(arg[len("--gtest_output=json:Z:"):].replace("\\", "/"), "w") as f:
            json.dump(case["report"], f)
sys.stderr.write(case["stderr"])
sys.exit(case["status"])
'''


class WineRun(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        for name, text in (("wine64", FAKE_WINE), ("wineserver", "#!/bin/sh\nexit 0\n")):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        # A prefix that looks made, with drive Z: on the Linux root as Wine makes it.
        prefix = os.path.join(root, "prefix")
        os.makedirs(os.path.join(prefix, "dosdevices"))
        open(os.path.join(prefix, "system.reg"), "w").close()
        os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
        # A GoogleTest program carries its flags' help text; another program does not.
        self.gtest_program = os.path.join(root, "platform_tests.exe")
        with open(self.gtest_program, "wb") as f:
            f.write(b"MZ\0...@G--gtest_output=@Y(@Gjson@Y|@Gxml@Y)...\0")
        self.plain_program = os.path.join(root, "ferrovane.exe")
        with open(self.plain_program, "wb") as f:
            f.write(b"MZ\0a window program\0")
        self.args_file = os.path.join(root, "args.json")
        self.env = dict(os.environ, FERROVANE_WINE_BIN=bin_dir, FERROVANE_WINEPREFIX=prefix,
                        FAKE_WINE_ARGS=self.args_file)

    def tearDown(self):
        self.folder.cleanup()

    def run_case(self, program, args, report, stderr, status):
        env = dict(self.env, FAKE_WINE_CASE=json.dumps(
            {"report": report, "stderr": stderr, "status": status}))
        run = subprocess.run([WINE_RUN, program] + args, env=env, capture_output=True,
                             text=True, timeout=120)
        with open(self.args_file) as f:
            passed_on = json.load(f)
        return run, passed_on

    def test_a_gtest_program_is_judged_by_its_result_file(self):
        judged_line = "every test passed and then Wine's own exit failed"
        cases = [
            # what happened                       args                       report   stderr                   status  expected  says so
            ("passed, then the loader's assertion", ["--gtest_filter=A.b"], PASSED, LOADER_ASSERTION + "\n", 127, 0, True),
            ("a listing, then the assertion", ["--gtest_list_tests"], LISTING, LOADER_ASSERTION + "\n", 127, 0, True),
            ("passed and a clean exit", ["--gtest_filter=A.b"], PASSED, "", 0, 0, False),
            ("a failed test, then the assertion", ["--gtest_filter=A.b"], FAILED, LOADER_ASSERTION + "\n", 127, 127, False),
            ("a failed test, status 1", ["--gtest_filter=A.b"], FAILED, "", 1, 1, False),
            ("no result file, then the assertion", ["--gtest_filter=A.b"], None, LOADER_ASSERTION + "\n", 127, 127, False),
            ("passed, then another crash", ["--gtest_filter=A.b"], PASSED, "wine: Unhandled page fault\n", 139, 139, False),
            ("passed, status 127 without the assertion", ["--gtest_filter=A.b"], PASSED, "", 127, 127, False),
        ]
        for what, args, report, stderr, status, expected, says in cases:
            with self.subTest(what):
                run, passed_on = self.run_case(self.gtest_program, args, report, stderr, status)
                self.assertEqual(run.returncode, expected, run.stderr)
                self.assertEqual(judged_line in run.stderr, says, run.stderr)
                self.assertIn(stderr, run.stderr)  # what Wine said still reaches the log
                self.assertEqual(passed_on[:1 + len(args)], [self.gtest_program] + args)
                self.assertTrue(passed_on[-1].startswith("--gtest_output=json:Z:\\"), passed_on)

    def test_other_programs_and_chosen_result_files_keep_wines_status(self):
        cases = [
            ("a window program", self.plain_program, [], 127),
            ("a window program that ends well", self.plain_program, [], 0),
            ("a result file of the caller's own", self.gtest_program,
             ["--gtest_output=xml:C:\\r.xml"], 127),
        ]
        for what, program, args, status in cases:
            with self.subTest(what):
                run, passed_on = self.run_case(program, args, PASSED, LOADER_ASSERTION + "\n",
                                               status)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(passed_on, [program] + args)


if __name__ == "__main__":
    unittest.main()
