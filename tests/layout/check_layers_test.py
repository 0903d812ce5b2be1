#!/usr/bin/env python3
"""The layer check on a copy of a small layered tree (fixture/): the clean tree
passes; each planted edge against the table fails with its file, line and
layers; the table itself is checked for cycles and unknown layers."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import planting

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-layers.py")
FIXTURE = os.path.join(HERE, "fixture")


def load_script():
    sys.dont_write_bytecode = True  # no cache next to the script in the source tree
    spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.temp = temp.name
        self.copies = 0
        self.fresh_copy()

    def fresh_copy(self):
        """Points the test at a new copy of the fixture."""
        self.copies += 1
        self.root = os.path.join(self.temp, f"project{self.copies}")
        shutil.copytree(FIXTURE, self.root)

    def run_check(self):
        result = subprocess.run([sys.executable, SCRIPT, "--root", self.root], capture_output=True, text=True,
                                timeout=60)
        return result.returncode, result.stdout + result.stderr

    def append(self, relative, text):
        """Appends text to a file of the copy; returns the number of the
        first appended line."""
        return planting.append(self.root, relative, text)

    def assert_each_fails_alone(self, cases):
        """Each (file, line planted, message after "file:line: ") on a fresh
        copy: the check fails with that one line and its summary."""
        for relative, planted, message in cases:
            with self.subTest(file=relative, planted=planted.strip()):
                self.fresh_copy()
                line = self.append(relative, planted)
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn(f"{relative}:{line}: {message}\n", out)
                self.assertEqual(len(out.splitlines()), 2, out)  # the finding and the summary

    def assert_each_passes(self, cases):
        """Each (file, line planted) on a fresh copy: the check passes."""
        for relative, planted in cases:
            with self.subTest(file=relative, planted=planted.strip()):
                self.fresh_copy()
                self.append(relative, planted)
                rc, out = self.run_check()
                self.assertEqual(rc, 0, out)

    def test_clean_tree_passes(self):
        rc, out = self.run_check()
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, "check-layers: every include and link points down\n")

    def test_planted_includes_fail_with_their_place(self):
        cases = [
            # (file, line planted, message after "file:line: ")
            ("src/base/records.h", '#include "tunnel/link.h"\n', 'layer base may not include layer tunnel ("tunnel/link.h")'),
            ("src/wire/frames.cpp", '#include "outbound/dialer.h"\n',
             'layer wire may not include layer outbound ("outbound/dialer.h")'),
            ("src/diagnostics/report.cpp", '#include "../tunnel/link.h"\n',
             'layer diagnostics may not include layer tunnel ("../tunnel/link.h")'),
            ("src/outbound/dialer.cpp", "#include <app/wiring.h>\n",
             'layer outbound may not include layer app ("app/wiring.h")'),
            ("src/tunnel/link.cpp", '  #  include "forwarding/not_there_yet.h"\n',
             'layer tunnel may not include layer forwarding ("forwarding/not_there_yet.h")'),
            ("src/tunnel/link.h", '#include "app/wiring.h" // the wiring\n',
             'layer tunnel may not include layer app ("app/wiring.h")'),
            ("src/base/added.cpp", '#include "wire/frames.h"\n',
             'layer base may not include layer wire ("wire/frames.h")'),
        ]
        self.assert_each_fails_alone(cases)

    def test_folders_and_files_outside_the_table_fail(self):
        cases = [
            ("src/core/state.cpp", '#include "base/records.h"\n',
             "src/core/state.cpp:1: folder src/core is no layer of the table in scripts/check-layers.py"),
            ("src/loose.cpp", "int x;\n", "src/loose.cpp:1: a source file directly in src/ belongs to no layer"),
            ("src/app/setup.cpp", '#include "core/state.h"\n',
             'src/app/setup.cpp:1: layer app includes "core/state.h" from src/core, which is no layer'),
        ]
        for relative, planted, message in cases:
            with self.subTest(file=relative):
                self.fresh_copy()
                if relative == "src/app/setup.cpp":
                    self.append("src/core/state.h", "#pragma once\n")
                self.append(relative, planted)
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn(message + "\n", out)

    def test_planted_links_fail_with_their_place(self):
        cases = [
            ("target_link_libraries(corlan_base PUBLIC corlan_wire)\n",
             "library corlan_base (layer base) may not link corlan_wire (layer wire)"),
            ("target_link_libraries(corlan_diagnostics\n  PRIVATE corlan_base\n  PUBLIC corlan_tunnel)\n",
             "library corlan_diagnostics (layer diagnostics) may not link corlan_tunnel (layer tunnel)"),
            ("TARGET_LINK_LIBRARIES(corlan_wire PRIVATE corlan_app) # upward\n",
             "library corlan_wire (layer wire) may not link corlan_app (layer app)"),
            ("corlan_subsystem(corlan_core core/state.cpp)\n",
             "library corlan_core belongs to no layer (name it corlan_<layer>, or add it to LIBRARY_LAYERS)"),
        ]
        for planted, message in cases:
            with self.subTest(planted=planted.strip()):
                self.fresh_copy()
                line = self.append("src/CMakeLists.txt", planted)
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn(f"src/CMakeLists.txt:{line}: {message}\n", out)

    def test_links_in_a_subfolder_cmakelists_are_checked(self):
        line = self.append("src/wire/CMakeLists.txt", "\ntarget_link_libraries(corlan_wire PUBLIC corlan_tunnel)\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1, out)
        self.assertIn(f"src/wire/CMakeLists.txt:{line + 1}: library corlan_wire (layer wire) may not link "
                      "corlan_tunnel (layer tunnel)\n", out)

    def test_planted_devcloud_edges_fail_with_their_place(self):
        cases = [
            # (file, line planted, message after "file:line: ")
            ("tools/devcloud/tunnel_session.cpp", '#include "control.h"\n',
             'devcloud layer tunnel may not include devcloud layer roles ("control.h")'),
            ("tools/devcloud/log.h", '#include "devcloud.h"\n',
             'devcloud layer base may not include devcloud layer state ("devcloud.h")'),
            ("tools/devcloud/control.cpp", '#include "tunnel/link.h"\n',
             'the devcloud may not include the agent\'s "tunnel/link.h" (only the headers of DEVCLOUD_AGENT_HEADERS)'),
            ("tools/devcloud/devcloud.h", "#include <wire/frames.h>\n",
             'the devcloud may not include the agent\'s "wire/frames.h" (only the headers of DEVCLOUD_AGENT_HEADERS)'),
            ("tools/devcloud/CMakeLists.txt", "target_link_libraries(devcloud PRIVATE corlan_wire)\n",
             "devcloud may not link corlan_wire (layer wire of the agent)"),
            ("tools/devcloud/stray.cpp", '#include "log.h"\n',
             "devcloud file stray.cpp is in no layer of DEVCLOUD_FILES in scripts/check-layers.py"),
        ]
        self.assert_each_fails_alone(cases)

    def test_every_edge_is_reported(self):
        self.append("src/base/records.cpp", '#include "wire/frames.h"\n#include "app/wiring.h"\n')
        self.append("src/CMakeLists.txt", "target_link_libraries(corlan_outbound PUBLIC corlan_diagnostics)\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1, out)
        self.assertEqual(out.count("may not"), 3, out)
        self.assertIn("check-layers: 3 edges against the table", out)

    def test_planted_state_names_fail_with_their_place(self):
        cases = [
            # (file, line planted, message after "file:line: "): a layer that
            # names another layer's state, with or without an include of it
            ("src/outbound/dialer.cpp", "struct link_state; int sent_of(const link_state &state);\n",
             "layer outbound names link_state, state of layer tunnel (tunnel/link_state.h)"),
            ("src/tunnel/link.cpp", "uint64_t lines_seen() { return report_part().lines; }\n",
             "layer tunnel names report_part, state of layer diagnostics (diagnostics/report_state.h)"),
            ("src/base/records.cpp", "struct report_counters *last_report;\n",
             "layer base names report_counters, state of layer diagnostics (diagnostics/report_state.h)"),
            ("src/wire/frames.cpp", "link_window *window_of(int id); // by id\n",
             "layer wire names link_window, state of layer tunnel (tunnel/link_state.h)"),
        ]
        self.assert_each_fails_alone(cases)

    def test_a_new_state_type_is_covered_without_editing_the_script(self):
        self.append("src/tunnel/link_state.h", "\nstruct link_retry {\n    uint32_t count;\n};\n")
        line = self.append("src/outbound/dialer.cpp", "int retries(const struct link_retry &retry);\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1, out)
        self.assertIn(f"src/outbound/dialer.cpp:{line}: layer outbound names link_retry, state of layer tunnel "
                      "(tunnel/link_state.h)\n", out)

    def test_names_that_are_no_state_of_another_layer_pass(self):
        cases = [
            # a struct only declared in a state header is no state there
            ("src/outbound/dialer.cpp", "struct link_counters *counters;\n"),
            # names that merely contain a state's name
            ("src/outbound/dialer.cpp", "int link_state_size = 0, my_link_part = 0;\n"),
            # in comments and texts
            ("src/wire/frames.cpp", "/* link_part()\n   report_counters */\nconst char c = 'r';\n"),
            # the assembler names every layer's state
            ("src/app/main.cpp", "link_state *current_link;\nreport_counters *current_report;\n"),
        ]
        self.assert_each_passes(cases)


    def test_planted_state_names_in_tests_fail_with_their_place(self):
        cases = [
            # (file, line planted, message after "file:line: "): a layer's test
            # names the state of a layer it stands on, or of one above it
            ("tests/tunnel/link_test.cpp", "uint64_t lines() { return report_part().lines; }\n",
             "test of layer tunnel names report_part, state of layer diagnostics (diagnostics/report_state.h)"),
            ("tests/diagnostics/report_test.cpp", "link_state *link_seen;\n",
             "test of layer diagnostics names link_state, state of layer tunnel (tunnel/link_state.h)"),
            # a folder of no layer names none
            ("tests/support/fake_peer.cpp", "int sent() { return link_part().sent; }\n",
             "test folder tests/support names link_part, state of layer tunnel (tunnel/link_state.h)"),
        ]
        self.assert_each_fails_alone(cases)

    def test_a_test_folder_in_no_table_fails(self):
        self.append("tests/rooms/room_test.cpp", "int rooms = 0;\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1, out)
        self.assertIn("tests/rooms/room_test.cpp:1: test folder tests/rooms is in no table of scripts/check-layers.py "
                      "(a layer, TEST_ASSEMBLERS or TEST_OUTSIDE_LAYERS)\n", out)

    def test_planted_links_of_tests_to_the_entry_layer_fail_with_their_place(self):
        cases = [
            # (line planted, line of the test, message after "file:line: ")
            ("corlan_test(link_whole_test tunnel/link_test.cpp LIBS whole_test_support)\n", None,
             "test link_whole_test of layer tunnel links corlan_app, of the entry layer (through whole_test_support)"),
            ("target_link_libraries(link_test_support PUBLIC corlan_app)\n", 5,
             "test link_test of layer tunnel links corlan_app, of the entry layer (through link_test_support)"),
            ("corlan_test(report_test diagnostics/report_test.cpp\n            LIBS corlan_app)\n", None,
             "test report_test of layer diagnostics links corlan_app, of the entry layer"),
        ]
        for planted, test_line, message in cases:
            with self.subTest(planted=planted.strip()):
                self.fresh_copy()
                line = self.append("tests/CMakeLists.txt", planted)
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn(f"tests/CMakeLists.txt:{test_line or line}: {message}\n", out)
                self.assertEqual(len(out.splitlines()), 2, out)  # the link and the summary

    def test_state_names_in_tests_that_are_allowed_pass(self):
        cases = [
            # a layer's test names its own state
            ("tests/tunnel/link_test.cpp", "link_state *current;\nuint32_t sent = link_part().sent;\n"),
            # in comments and texts
            ("tests/tunnel/link_test.cpp", "/* report_part() */ const char *name = \"report_counters\";\n"),
            # the folders that assemble name every layer's state
            ("tests/common/support.cpp", "report_counters *counters;\nlink_window *window;\n"),
            ("tests/app/wiring_test.cpp", "link_state *link;\nreport_counters *counters;\n"),
            ("tests/e2e/run_test.cpp", "uint32_t sent() { return link_part().sent; }\n"),
            # the layout checks' own fixtures are trees of their own
            ("tests/layout/fixture/src/wire/frames.cpp", "link_state *link;\n"),
        ]
        self.assert_each_passes(cases)


class LayerTableTest(unittest.TestCase):
    def setUp(self):
        self.script = load_script()

    def test_the_shipped_table_is_sound(self):
        self.assertEqual(self.script.table_problems(), [])
        self.assertEqual(self.script.devcloud_table_problems(), [])

    def test_every_devcloud_file_has_a_layer(self):
        devcloud = os.path.join(HERE, "..", "..", "tools", "devcloud")
        names = {os.path.splitext(name)[0] for name in os.listdir(devcloud) if name.endswith((".cpp", ".h"))}
        self.assertEqual(sorted(names - set(self.script.DEVCLOUD_FILES)), [])

    def test_faulty_devcloud_tables_are_refused(self):
        cases = [
            ({"base": ["tunnel"], "tunnel": ["base"]}, {}, "DEVCLOUD_LAYERS: the layers form a cycle: base -> tunnel -> base"),
            ({"base": [], "tunnel": ["bsae"]}, {}, "DEVCLOUD_LAYERS: layer tunnel uses bsae, which is no layer"),
            ({"base": []}, {"log": "logs"}, "DEVCLOUD_FILES: log is put in logs, which is no layer"),
        ]
        for layers, files, message in cases:
            with self.subTest(layers=layers, files=files):
                self.script.DEVCLOUD_LAYERS = layers
                self.script.DEVCLOUD_FILES = files
                problems = self.script.devcloud_table_problems()
                self.assertTrue(any(message in p for p in problems), problems)

    def test_faulty_tables_are_refused(self):
        cases = [
            ({"base": ["wire"], "wire": ["base"]}, "LAYERS: the layers form a cycle: base -> wire -> base"),
            ({"base": [], "wire": ["base", "tunnel"], "tunnel": ["wire"]}, "the layers form a cycle: wire -> tunnel -> wire"),
            ({"base": [], "wire": ["bsae"]}, "LAYERS: layer wire uses bsae, which is no layer"),
            ({"base": ["base"]}, "LAYERS: layer base names itself"),
        ]
        for table, message in cases:
            with self.subTest(table=table):
                self.script.LAYERS = table
                problems = self.script.table_problems()
                self.assertTrue(any(message in p for p in problems), problems)

    def test_a_faulty_table_stops_the_check(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        copy = os.path.join(temp.name, "check-layers.py")
        with open(SCRIPT) as f:
            text = f.read()
        self.assertIn('    "wire": ["base"],\n', text)
        with open(copy, "w") as f:
            f.write(text.replace('    "wire": ["base"],\n', '    "wire": ["base", "app"],\n', 1)
                        .replace('    "app": ["*"],\n', '    "app": ["wire"],\n', 1))
        result = subprocess.run([sys.executable, copy, "--root", FIXTURE], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("the layers form a cycle", result.stdout)


if __name__ == "__main__":
    unittest.main()
