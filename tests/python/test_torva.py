"""The Python module against the stand-alone program: same bytes, same refusals, and an
interpreter that survives every stop."""

import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import torva

TORVA_EXE = os.environ["TORVA_EXE"]
MAKE_STUDY = os.environ["MAKE_STUDY_EXE"]
SHARED_STUDY = os.environ["TORVA_E2E_STUDY"]


# Every folder a test writes into is a tempfile.TemporaryDirectory, removed with its files.
@pytest.fixture
def tmp():
    with tempfile.TemporaryDirectory(prefix="torva_py_") as folder:
        yield folder


def study_arguments(folder):
    with open(os.path.join(folder, "arguments.txt")) as f:
        return f.read().split()


def make_study(folder, *options):
    out = subprocess.run([MAKE_STUDY, "--out", folder, *options], check=True, capture_output=True,
                         text=True).stdout
    with open(os.path.join(folder, "arguments.txt"), "w") as f:
        f.write(out)
    return out.split()


@pytest.fixture(scope="module")
def spd2_study():
    with tempfile.TemporaryDirectory(prefix="torva_py_spd2_") as folder:
        yield make_study(folder, "--seed", "3", "--dimspd", "2", "--width", "16")


@pytest.fixture(scope="module")
def large_study():
    # Long enough (several seconds on one thread) to interrupt in the middle.
    with tempfile.TemporaryDirectory(prefix="torva_py_large_") as folder:
        yield make_study(folder, "--seed", "5", "--grid", "40x40x24", "--subjects", "24", "--images", "3-5")


def with_out(args, out):
    args = list(args)
    args[10] = out
    return args


def standalone(args):
    return subprocess.run([TORVA_EXE, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("which", ["shared", "spd2"])
def test_analyse_and_run_give_the_standalone_bytes(which, spd2_study, tmp):
    args = study_arguments(SHARED_STUDY) if which == "shared" else spd2_study
    ref, via_run = os.path.join(tmp, "ref"), os.path.join(tmp, "run")
    os.mkdir(ref)
    os.mkdir(via_run)
    done = standalone(with_out(args, ref))
    assert done.returncode == 0, done.stdout

    # run(): the same files, the same console text (the log differs only by the folder name;
    # the report page, which shows the run time, is left out).
    console = torva.run(*with_out(args, via_run), threads=2)
    assert console == done.stdout
    names = sorted(os.listdir(ref))
    assert sorted(os.listdir(via_run)) == names
    for name in names:
        if name == "report.html":
            continue
        a, b = read_bytes(os.path.join(ref, name)), read_bytes(os.path.join(via_run, name))
        assert a.replace(ref.encode(), b"@") == b.replace(via_run.encode(), b"@"), name

    # analyse() on the arrays of the raw files (float64 arrays for the second study: the
    # conversion to float32 is exact for them).
    study = torva.read_raw_study(*args)
    if which == "spd2":
        study["responses"] = study["responses"].astype(np.float64)
        study["design"] = study["design"].astype(np.float64)
    result = torva.analyse(**study)
    dimspd, covariates = int(args[0]), int(args[2])
    for h in torva.SCALES:
        maps = result[h]
        for c in range(dimspd):
            for k in range(covariates):
                p = c * covariates + k + 1
                assert maps.estimate[k, c].tobytes(order="F") == read_bytes(
                    os.path.join(ref, "BetaMA_h%d_P%d.dat" % (h, p)))
                assert maps.variance[k, c].tobytes(order="F") == read_bytes(
                    os.path.join(ref, "BetaSTD_h%d_P%d.dat" % (h, p)))
        for attr, stem in [("wald", "BwaldMA"), ("log10p", "BrawPMA"), ("log10p_bonferroni", "BcorPMA")]:
            assert getattr(maps, attr).tobytes(order="F") == read_bytes(
                os.path.join(ref, "%s_h%d.dat" % (stem, h))), (attr, h)
    analysed = int(re.search(r"NopointSur=(\d+)", done.stdout).group(1))
    assert result.analysed.sum() == analysed
    assert not np.any(result[1].wald[~result.analysed])
    # The console text is the program's; the run log's lines too, but that analyse() names
    # its inputs by argument and takes MaxTimePoint from the image counts.
    assert result.console == done.stdout
    with open(os.path.join(ref, "TORVA_run_log.txt")) as f:
        log = f.read().replace(ref, "(kept in memory)")
    for i, name in ((4, "times"), (5, "design"), (6, "mask"), (7, "responses"), (9, "constraints")):
        log = log.replace(":" + args[i] + "\n", ":" + name + "\n")

    def any_max_time(text):
        return re.sub(r"(suject that mexfunction read:)\d+", r"\1N", text)

    assert any_max_time(result.log) == any_max_time(log)
    assert result.log.endswith("END OF MEXFUNCTION TORVA.\n")


def test_refused_input_raises_the_standalone_message(tmp):
    args = study_arguments(SHARED_STUDY)
    empty_mask = os.path.join(tmp, "empty_mask.dat")
    with open(empty_mask, "wb") as f:
        f.write(bytes(int(args[11]) * int(args[12]) * int(args[13])))
    cases = {
        "DimSPD": {0: "0"},
        "MaxTimePoint": {3: "-1"},
        "empty mask": {6: empty_mask},
        "constraint count": {8: "-1"},
    }
    for name, change in cases.items():
        bad = with_out(args, tmp)
        for i, v in change.items():
            bad[i] = v
        done = standalone(bad)
        assert done.returncode == 1, name
        with pytest.raises(ValueError) as refused:
            torva.run(*bad)
        message = str(refused.value)
        assert message and message in done.stdout + done.stderr, (name, message)


def write_study(folder, study):
    """The arrays of an analyse() study as the program's files; returns the fourteen arguments
    (MaxTimePoint as analyse() takes it, the largest image count less one)."""
    responses = study["responses"]
    images, components = responses.shape[:2]
    grid = responses.shape[2:]
    flat, counts = study["times"]
    L, b, columns = study["constraints"]

    def path(name):
        return os.path.join(folder, name)

    def volume(name, values):
        with open(path(name), "wb") as f:
            f.write(np.asarray(values, "<f4").tobytes(order="F"))
        return path(name)

    with open(path("times.txt"), "w") as f:
        f.write(" ".join(str(int(c)) for c in counts) + "\n" + " ".join("%.9g" % t for t in flat) + "\n")
    np.savetxt(path("design.txt"), study["design"], fmt="%.9g")
    with open(path("images.txt"), "w") as f:
        for i in range(images):
            for c in range(components):
                f.write(volume("image_%d_%d.dat" % (i, c), responses[i, c]) + "\n")
    with open(path("constraints.txt"), "w") as f:
        np.savetxt(f, np.atleast_2d(L), fmt="%.9g")
        f.write(" ".join("%.9g" % v for v in b) + "\n" + " ".join(str(int(c)) for c in columns) + "\n")
    return [str(components), str(len(counts)), str(study["design"].shape[1]), str(max(counts) - 1),
            path("times.txt"), path("design.txt"), volume("mask.dat", study["mask"]), path("images.txt"),
            str(len(b)), path("constraints.txt"), folder, str(grid[1]), str(grid[0]), str(grid[2])]


def test_refused_arrays_raise_the_program_message_naming_the_argument(tmp):
    study = torva.read_raw_study(*study_arguments(SHARED_STUDY))
    flat, counts = study["times"]
    L, b, columns = study["constraints"]
    design = study["design"].copy()
    design[2, 1] = np.nan
    times = flat.copy()
    times[1] = np.inf
    # (argument, the spoilt arrays, the file's name in the program's message, its word for the
    # whole input)
    cases = [
        ("design", dict(design=design), "Design matrix file %s", "the file"),
        ("times", dict(times=(times, counts)), "Time-point file %s", None),
        ("mask", dict(mask=np.zeros_like(study["mask"])), "Mask %s", None),
        ("constraints", dict(constraints=(L, b, columns + L.shape[1])), "Constraint file %s", None),
    ]
    for argument, change, file_label, holder in cases:
        spoilt = dict(study, **change)
        with pytest.raises(ValueError) as refused:
            torva.analyse(**spoilt)
        message = str(refused.value)
        assert message.startswith(argument + (": " if argument != "mask" else " ")), message
        folder = os.path.join(tmp, argument)
        os.mkdir(folder)
        args = write_study(folder, spoilt)
        done = standalone(args)
        assert done.returncode == 1, argument
        in_file = message.replace(argument, file_label % args[(4, 5, 6, 9)[
            ("times", "design", "mask", "constraints").index(argument)]], 1)
        if holder:
            in_file = in_file.replace("the study needs", holder + " needs")
        assert "\n" + in_file + "\n" in done.stdout, (argument, message)


NO_FILES_SCRIPT = """
import os, sys
import torva
study = torva.read_raw_study(*sys.argv[1:])
os.access("/torva-analyse-begins", os.F_OK)
result = torva.analyse(**study, threads=2)
os.access("/torva-analyse-ends", os.F_OK)
print(int(result.analysed.sum()))
"""


def test_analyse_reads_and_writes_no_file(tmp):
    # Every system call that names a path, traced while analyse() runs: only the system's own
    # /proc and /sys (memory and processor counts) are opened, for reading.
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("strace is not installed")
    trace = os.path.join(tmp, "trace.txt")
    done = subprocess.run([strace, "-f", "-qq", "-e", "trace=%file", "-o", trace, sys.executable, "-c",
                           NO_FILES_SCRIPT, *study_arguments(SHARED_STUDY)],
                          cwd=tmp, env=dict(os.environ, TMPDIR=tmp), capture_output=True, text=True)
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip("tracing is not permitted here: " + done.stderr.strip())
    assert done.returncode == 0 and int(done.stdout) > 0, done.stderr
    with open(trace) as f:
        calls = f.read().split("torva-analyse-begins")[1].split("torva-analyse-ends")[0]
    lines = calls.splitlines()[1:-1]
    assert any("/proc/meminfo" in line for line in lines), calls
    for line in lines:
        # A path of the system's, or "" (the status of a descriptor opened so), and never a write.
        assert all(p == "" or p.startswith(("/proc/", "/sys/")) for p in re.findall(r'"([^"]*)"', line)), line
        assert not re.search(r"O_WRONLY|O_RDWR|O_CREAT", line), line
    assert os.listdir(tmp) == ["trace.txt"]


def test_unwritable_output_raises_oserror(tmp):
    args = study_arguments(SHARED_STUDY)
    with pytest.raises(OSError, match="Cannot create the run log"):
        torva.run(*with_out(args, os.path.join(tmp, "no", "such", "folder")))
    os.mkdir(os.path.join(tmp, "BetaMA_h1_P1.dat"))  # the first result cannot be put in place
    with pytest.raises(OSError, match="Cannot write the result file"):
        torva.run(*with_out(args, tmp))


def test_wrong_shapes_are_refused_naming_the_argument():
    study = torva.read_raw_study(*study_arguments(SHARED_STUDY))
    grid = study["mask"].shape
    L, b, cols = study["constraints"]
    cases = [
        ("mask", dict(mask=np.zeros(grid[:2]))),
        ("design", dict(design=study["design"][1:])),
        ("times", dict(times=(study["times"][0][1:], study["times"][1] - np.eye(1, len(study["times"][1]), 0, int)[0]))),
        ("constraints.L", dict(constraints=(L[:, 1:], b, cols))),
        ("constraints.b", dict(constraints=(L, np.append(b, 0), cols))),
        ("responses", dict(responses=study["responses"][:, :, 0])),
    ]
    for name, change in cases:
        with pytest.raises(ValueError, match=re.escape(name)):
            torva.analyse(**dict(study, **change))
    with pytest.raises(TypeError, match="responses"):
        torva.analyse(**dict(study, responses=study["responses"].astype(np.complex64)))


def test_float64_input_is_rounded_like_the_file_readers():
    # Values that are not float32: analyse() rounds them once, as the readers round decimal text.
    study = torva.read_raw_study(*study_arguments(SHARED_STUDY))
    wide = dict(study, responses=study["responses"].astype(np.float64) + 1e-9)
    narrow = dict(study, responses=wide["responses"].astype(np.float32))
    a, b = torva.analyse(**wide), torva.analyse(**narrow)
    assert a[6].wald.tobytes() == b[6].wald.tobytes()


def test_constraint_rows_beyond_the_testable_ones_are_left_out():
    study = torva.read_raw_study(*study_arguments(SHARED_STUDY))
    # Three coefficients: at most two rows are tested.
    two = (np.array([[0, 1, 0], [0, 0, 1]], np.float32), np.zeros(2), np.array([2, 3]))
    four = (np.vstack([two[0], np.eye(2, 3)]), np.arange(4.0) * 0, np.array([2, 3, 1, 1]))
    first, all_rows = torva.analyse(**dict(study, constraints=two)), torva.analyse(**dict(study, constraints=four))
    assert first[5].log10p.tobytes() == all_rows[5].log10p.tobytes()


def test_console_only_when_verbose(capfd):
    study = torva.read_raw_study(*study_arguments(SHARED_STUDY))
    quiet = torva.analyse(**study)
    assert capfd.readouterr().out == ""
    loud = torva.analyse(**study, verbose=True)
    assert capfd.readouterr().out == loud.console == quiet.console


def test_default_calls_print_nothing_and_log_their_diagnostics(capfd, caplog, tmp):
    # The storage line the stand-alone program writes on standard error goes to the logger.
    args = with_out(study_arguments(SHARED_STUDY), tmp)
    with caplog.at_level(logging.INFO, logger="torva"):
        torva.run(*args)
        torva.analyse(**torva.read_raw_study(*args))
    assert capfd.readouterr() == ("", "")
    storage = [r for r in caplog.records if r.getMessage().startswith("torva: storage: ")]
    assert [(r.name, r.levelno) for r in storage] == [("torva", logging.INFO)] * 2


def test_each_stop_raises_the_exception_of_its_kind(capfd, caplog, tmp):
    # Refused input and a fatal stop raise ValueError (an unwritable output OSError, exhausted
    # memory MemoryError, an interrupt KeyboardInterrupt: tests of their own); the detail the
    # program writes on standard error goes to the logger.
    args = with_out(study_arguments(SHARED_STUDY), tmp)
    missing = os.path.join(tmp, "missing")
    cases = [(4, ValueError, "Cannot open the time-point file: " + missing),
             (6, ValueError, "Cannot open the save file: " + missing)]
    for position, error, message in cases:
        with caplog.at_level(logging.INFO, logger="torva"), pytest.raises(error) as raised:
            torva.run(*(args[:position] + [missing] + args[position + 1:]))
        assert type(raised.value) is error and str(raised.value) == message
    assert capfd.readouterr() == ("", "")
    assert "torva: cannot open the volume file " + missing in caplog.messages


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_many_stops_and_runs_keep_the_resident_size_flat(tmp):
    args = with_out(study_arguments(SHARED_STUDY), tmp)
    bad = list(args)
    bad[4] = os.path.join(tmp, "missing.txt")  # a stop of its own, with the path
    unwritable = with_out(args, os.path.join(tmp, "missing"))

    study = torva.read_raw_study(*args)
    spoilt = dict(study, design=np.full_like(study["design"], np.inf))

    def cycle():
        for refused, error in ((bad, ValueError), (unwritable, OSError)):
            with pytest.raises(error):
                torva.run(*refused)
        torva.run(*args)
        with pytest.raises(ValueError, match="design"):
            torva.analyse(**spoilt)
        torva.analyse(**study)

    for _ in range(5):
        cycle()
    before = resident_bytes()
    for _ in range(40):
        cycle()
    grown = resident_bytes() - before
    assert grown < 4 << 20, grown


MEMORY_SCRIPT = """
import resource, sys
import numpy as np
import torva
large, small = sys.argv[1:15], sys.argv[15:]
study = torva.read_raw_study(*large)
# The responses in the volume files' order already (X fastest), so analyse() copies none of them.
study["responses"] = np.moveaxis(np.ascontiguousarray(np.moveaxis(study["responses"], (2, 4), (4, 2))),
                                 (2, 4), (4, 2))
def address_space():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (4 << 20), hard))
try:
    torva.run(*large, threads=1)
    sys.exit("the run was complete")
except MemoryError:
    pass
try:
    torva.analyse(**study, threads=1)
    sys.exit("the analysis was complete")
except MemoryError as e:
    if str(e).startswith("Unable to allocate"):  # numpy's, not the analysis's
        raise
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
torva.run(*small, threads=1)
torva.analyse(**torva.read_raw_study(*small), threads=1)
print("survived")
"""


def test_exhausted_memory_raises_memoryerror(large_study, tmp):
    # In a child interpreter whose address space leaves the run a few megabytes.
    small = with_out(study_arguments(SHARED_STUDY), tmp)
    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, *with_out(large_study, tmp), *small],
                          capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout == "survived\n", done.stdout + done.stderr


def test_interrupt_stops_a_long_run_quickly(large_study, tmp):
    args = with_out(large_study, tmp)
    study = torva.read_raw_study(*args)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(1.5, interrupt)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            torva.analyse(**study, threads=1)
    finally:
        timer.cancel()
    stopped = time.monotonic()
    assert sent and stopped - sent[0] < 1.0, stopped - sent[0]
    assert stopped - start < 10

    # A progress callback that raises ends the run the same way; the next run is complete.
    def give_up(what, done, total):
        if done > 0:
            raise RuntimeError("enough of " + what)

    with pytest.raises(RuntimeError, match="enough of step 1"):
        torva.run(*args, progress=give_up)
    assert last_log_line(tmp) == ("INTERRUPTED: the run was stopped by RuntimeError raised by the progress "
                                  "callback before it completed.")
    torva.run(*with_out(study_arguments(SHARED_STUDY), tmp))

    # A file-based run stopped by Ctrl-C says so in its run log, as the stand-alone program's does.
    timer = threading.Timer(1.5, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            torva.run(*args, threads=1)
    finally:
        timer.cancel()
    assert last_log_line(tmp) == "INTERRUPTED: the run was stopped by SIGINT before it completed."


def last_log_line(folder):
    with open(os.path.join(folder, "TORVA_run_log.txt")) as f:
        return f.read().splitlines()[-1]


def test_a_folder_in_use_by_another_run_is_refused(tmp):
    import fcntl
    args = with_out(study_arguments(SHARED_STUDY), tmp)
    with open(os.path.join(tmp, "TORVA_run.lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(OSError, match="^" + re.escape(tmp) + " is in use by another torva run$"):
            torva.run(*args)
        assert os.listdir(tmp) == ["TORVA_run.lock"]
    torva.run(*args)


def every_map(result):
    """The bytes of every map of an analyse() result, with its analysed voxels, log and console."""
    maps = [result.analysed.tobytes(), result.log, result.console]
    for h in torva.SCALES:
        for kind in ("estimate", "variance", "wald", "log10p", "log10p_bonferroni"):
            maps.append(getattr(result[h], kind).tobytes())
    return maps


def result_files(folder):
    """The result volumes of a file-based run, by name."""
    return {name: read_bytes(os.path.join(folder, name)) for name in sorted(os.listdir(folder))
            if name.endswith(".dat")}


def test_analyses_in_two_threads_run_at_once_with_the_maps_of_each_alone(spd2_study, capfd):
    # Two different studies, each analysed alone first, then both at once from two threads with
    # no lock around them. Each one's first progress call waits for the other's: the two could
    # not both pass it if one analysis waited for the other to end.
    studies = [torva.read_raw_study(*study_arguments(SHARED_STUDY)), torva.read_raw_study(*spd2_study)]
    alone = [every_map(torva.analyse(**study, threads=2)) for study in studies]
    started = [threading.Event(), threading.Event()]
    met = [False, False]
    results = [None, None]

    def analyse(k):
        def progress(what, done, total):
            if not started[k].is_set():
                started[k].set()
                met[k] = started[1 - k].wait(timeout=120)

        try:
            results[k] = every_map(torva.analyse(**studies[k], threads=2, progress=progress))
        except BaseException as e:  # the test reports it below
            results[k] = e

    threads = [threading.Thread(target=analyse, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in threads)
    assert met == [True, True]
    assert results[0] == alone[0] and results[1] == alone[1]
    assert capfd.readouterr() == ("", "")  # calls with default arguments print nothing


NESTED_SCRIPT = """
import sys
import torva
outer_args, inner_args = sys.argv[1:15], sys.argv[15:29]
outer, inner = torva.read_raw_study(*outer_args), torva.read_raw_study(*inner_args)
def every_map(result):
    maps = [result.analysed.tobytes(), result.log, result.console]
    for h in torva.SCALES:
        for kind in ("estimate", "variance", "wald", "log10p", "log10p_bonferroni"):
            maps.append(getattr(result[h], kind).tobytes())
    return maps
alone_outer, alone_inner = every_map(torva.analyse(**outer)), every_map(torva.analyse(**inner))
inside = []
def analyse_inside(what, done, total):
    if not inside:
        inside.append(every_map(torva.analyse(**inner)))
print("outer", "same" if every_map(torva.analyse(**outer, progress=analyse_inside)) == alone_outer else "differs")
print("inner", "same" if inside == [alone_inner] else "differs")
ran = []
def run_inside(what, done, total):
    if not ran:
        ran.append(torva.run(*inner_args))
torva.run(*outer_args, progress=run_inside)
print("run inside a run", "returned" if ran else "not called")
"""


def test_an_analysis_started_from_a_progress_callback_runs_and_the_outer_one_completes(spd2_study, tmp):
    # In a child interpreter with a time limit: a call from the progress callback once waited
    # for the run in progress forever. Now it is an analysis of its own: it gives the maps it
    # gives alone, and so does the analysis whose callback started it, in memory and on files.
    folders = {name: os.path.join(tmp, name) for name in ("outer", "inner", "outer_alone", "inner_alone")}
    for folder in folders.values():
        os.mkdir(folder)
    outer = with_out(study_arguments(SHARED_STUDY), folders["outer"])
    inner = with_out(spd2_study, folders["inner"])
    done = subprocess.run([sys.executable, "-c", NESTED_SCRIPT, *outer, *inner], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["outer same", "inner same", "run inside a run returned"], done.stderr
    for name, args in (("outer", outer), ("inner", inner)):
        assert standalone(with_out(args, folders[name + "_alone"])).returncode == 0
        files = result_files(folders[name])
        assert files and files == result_files(folders[name + "_alone"]), name


def test_threads_beyond_the_most_are_refused_naming_the_argument(tmp):
    args = with_out(study_arguments(SHARED_STUDY), tmp)
    with pytest.raises(ValueError, match='threads: "1025" must be a whole number from 1 to 1024'):
        torva.run(*args, threads=1025)


def test_every_option_of_the_program_is_a_keyword(tmp):
    # Options that only change what is written reach run(); the maps stay those of the default.
    args = study_arguments(SHARED_STUDY)
    plain = os.path.join(tmp, "plain")
    os.mkdir(plain)
    torva.run(*with_out(args, plain), report=False)
    assert not os.path.exists(os.path.join(plain, "report.html"))
    layout = os.path.join(tmp, "layout")
    os.mkdir(layout)
    torva.run(*with_out(args, layout), storage="rebuilt", nifti=True, threads=1)
    assert os.path.exists(os.path.join(layout, "BwaldMA_h6.nii.gz"))
    for h in torva.SCALES:
        name = "BcorPMA_h%d.dat" % h
        assert read_bytes(os.path.join(layout, name)) == read_bytes(os.path.join(plain, name)), h
    dry = os.path.join(tmp, "dry")
    os.mkdir(dry)
    console = torva.run(*with_out(args, dry), dry_run=True, ranks=2)
    assert "Predicted peak memory" in console and os.listdir(dry) == []


@pytest.mark.parametrize("options, error, match", [
    ({"no_such_option": 1}, TypeError, "unexpected keyword argument 'no_such_option'"),
    ({"sandwich": 2}, TypeError, "sandwich takes one of none\\|kc\\|md as a str"),
    ({"storage": "fastest"}, ValueError, "storage"),
    ({"fdr": 1.5}, ValueError, "fdr"),
    ({"nifti": True}, TypeError, "analyse\\(\\) takes no 'nifti'"),
    ({"dry_run": True}, TypeError, "writes no file"),
])
def test_options_are_checked_as_the_program_checks_them(options, error, match):
    with pytest.raises(error, match=match):
        torva.analyse(**torva.read_raw_study(*study_arguments(SHARED_STUDY)), **options)


def test_readme_example_runs_as_written(tmp):
    nib = pytest.importorskip("nibabel")
    with open(os.environ["TORVA_README"]) as f:
        readme = f.read()
    snippet = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    # The files the example reads: the shared study's volumes as NIfTI images.
    study = torva.read_raw_study(*study_arguments(SHARED_STUDY))
    affine = np.diag([2.0, 2.0, 2.0, 1.0])
    nib.save(nib.Nifti1Image(study["mask"], affine), os.path.join(tmp, "mask.nii.gz"))
    volumes = np.moveaxis(study["responses"][:, 0], 0, -1)
    nib.save(nib.Nifti1Image(volumes, affine), os.path.join(tmp, "images.nii.gz"))
    flat, counts = study["times"]
    np.savetxt(os.path.join(tmp, "counts.txt"), counts, fmt="%d")
    np.savetxt(os.path.join(tmp, "times.txt"), flat)
    np.savetxt(os.path.join(tmp, "design.txt"), study["design"])
    cwd = os.getcwd()
    os.chdir(tmp)
    try:
        exec(compile(snippet, "README.md", "exec"), {})
    finally:
        os.chdir(cwd)
    saved = nib.load(os.path.join(tmp, "results", "torva_log10p_h6.nii.gz"))
    assert np.allclose(saved.affine, affine)
    expected = torva.analyse(**study)[6].log10p
    assert np.asarray(saved.dataobj).tobytes() == expected.tobytes()


def test_statistics_options_match_the_stand_alone_program(caplog, tmp):
    # sandwich and fdr reach the analysis as the stand-alone program's --sandwich / --fdr.
    args = study_arguments(SHARED_STUDY)
    out = os.path.join(tmp, "cli")
    os.mkdir(out)
    done = subprocess.run([TORVA_EXE, "--sandwich", "kc", "--fdr", "0.05", "--no-report",
                           *with_out(args, out)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    with caplog.at_level(logging.INFO, logger="torva"):
        result = torva.analyse(**torva.read_raw_study(*args), sandwich="kc", fdr=0.05)
    # The cap and FDR counts, as the program writes them on standard error.
    counts = [line for line in done.stderr.splitlines() if not line.startswith("torva: storage: ")]
    assert counts and [m for m in caplog.messages if not m.startswith("torva: storage: ")] == counts
    for h in torva.SCALES:
        for name, got in (("BwaldMA_h%d.dat", result[h].wald),
                          ("BfdrPMA_h%d.dat", result[h].log10p_fdr)):
            with open(os.path.join(out, name % h), "rb") as f:
                assert got.tobytes(order="F") == f.read(), name % h
    assert torva.analyse(**torva.read_raw_study(*args))[1].log10p_fdr is None
    with pytest.raises(ValueError, match="sandwich"):
        torva.run(*with_out(args, tmp), sandwich="hc3")


# ---- A study given as one table ----------------------------------------------------------------

@pytest.fixture(scope="module")
def table_study_args():
    with tempfile.TemporaryDirectory(prefix="torva_py_table_") as folder:
        yield make_study(folder, "--seed", "4", "--dimspd", "2", "--subjects", "10", "--table")


def table_columns(path):
    with open(path) as f:
        lines = f.read().splitlines()
    names = lines[0].split("\t")
    rows = [line.split("\t") for line in lines[1:]]
    return {n: [r[i] for r in rows] for i, n in enumerate(names)}


TABLE_MODEL = "1 + group + time + group:time"


@pytest.mark.parametrize("form", ["path", "dict", "dataframe"])
def test_analyse_table_gives_the_maps_of_torva_table(form, table_study_args, tmp):
    args = table_study_args
    folder = os.path.dirname(args[4])
    table = os.path.join(folder, "study.tsv")
    done = subprocess.run([TORVA_EXE, "table", "--model", TABLE_MODEL, "--test", "group:time", "--dims",
                           *args[11:14], table, args[6], tmp], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(tmp, "study", "design_columns.txt")) as f:
        names = f.read().splitlines()
    assert names == ["intercept", "group[patient]", "time", "group[patient]:time"]

    given = table
    if form != "path":
        columns = table_columns(table)
        columns["time"] = [float(t) for t in columns["time"]]  # numbers as numbers
        for key in ("image1", "image2"):
            columns[key] = [os.path.join(folder, p) for p in columns[key]]
        given = columns
        if form == "dataframe":
            pd = pytest.importorskip("pandas")
            given = pd.DataFrame(columns)
    result = torva.analyse_table(given, args[6], model=TABLE_MODEL, test="group:time", dims=args[11:14])
    assert result.design_columns == names
    assert result.console == done.stdout
    for h in torva.SCALES:
        maps = result[h]
        for k, name in enumerate(names):
            for c in range(2):
                p = c * len(names) + k + 1
                assert maps.estimate[name][c].tobytes(order="F") == read_bytes(
                    os.path.join(tmp, "BetaMA_h%d_P%d.dat" % (h, p))), (h, name, c)
                assert maps.variance[name][c].tobytes(order="F") == read_bytes(
                    os.path.join(tmp, "BetaSTD_h%d_P%d.dat" % (h, p)))
        assert maps.log10p.tobytes(order="F") == read_bytes(os.path.join(tmp, "BrawPMA_h%d.dat" % h))
    with pytest.raises(KeyError, match="group\\[control\\]"):
        result[6].estimate["group[control]"]


def test_table_study_returns_the_arrays_of_the_fourteen_arguments(table_study_args):
    args = table_study_args
    folder = os.path.dirname(args[4])
    study = torva.table_study(os.path.join(folder, "study.tsv"), args[6], model="1 + group + time",
                              test="group", dims=args[11:14])
    want = torva.read_raw_study(*args)
    assert study.design_columns == ["intercept", "group[patient]", "time"]
    assert study.subjects == ["s%d" % (s + 1) for s in range(10)]
    assert set(study) == set(want)
    for key in ("responses", "mask", "design"):
        assert study[key].tobytes() == want[key].tobytes(), key
    assert study["times"][0].tobytes() == want["times"][0].tobytes()
    assert list(study["times"][1]) == list(want["times"][1])
    for got, expected in zip(study["constraints"], want["constraints"]):
        assert np.array_equal(got, expected)


def test_refused_table_raises_valueerror_naming_line_and_column(table_study_args):
    args = table_study_args
    folder = os.path.dirname(args[4])
    columns = table_columns(os.path.join(folder, "study.tsv"))
    columns["time"][4] = "later"
    with pytest.raises(ValueError, match=re.escape(
            'Table <table>, line 6, column 2 (time): "later" is not a finite number.')):
        torva.table_study(columns, args[6], model="1 + group + time", test="group", dims=args[11:14])
    with pytest.raises(ValueError, match="is a raw volume: give the grid with dims"):
        torva.table_study(os.path.join(folder, "study.tsv"), args[6], model="group + time", test="group")


def test_resampling_options_match_the_stand_alone_program(tmp):
    # fwe, resamples and fwe_seed reach the analysis as --fwe / --resamples / --fwe-seed, and
    # the adjusted maps come back as log10p_fwe.
    args = study_arguments(SHARED_STUDY)
    out = os.path.join(tmp, "cli")
    os.mkdir(out)
    done = subprocess.run([TORVA_EXE, "--fwe", "perm", "--resamples", "19", "--fwe-seed", "3", "--no-report",
                           *with_out(args, out)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    result = torva.analyse(**torva.read_raw_study(*args), fwe="perm", resamples=19, fwe_seed=3)
    for h in torva.SCALES:
        with open(os.path.join(out, "BfwePMA_h%d.dat" % h), "rb") as f:
            assert result[h].log10p_fwe.tobytes(order="F") == f.read(), h
    assert torva.analyse(**torva.read_raw_study(*args))[1].log10p_fwe is None
    files = os.path.join(tmp, "files")
    os.mkdir(files)
    torva.run(*with_out(args, files), fwe="perm", resamples=19, fwe_seed=3)
    with open(os.path.join(out, "ResampleMaxima.txt")) as a, open(os.path.join(files, "ResampleMaxima.txt")) as b:
        assert a.read() == b.read()
    with pytest.raises(ValueError, match="resamples"):
        torva.analyse(**torva.read_raw_study(*args), fwe="wild", resamples=18)


def test_fixed_refit_option_matches_the_stand_alone_program(tmp):
    # fwe_refit reaches the analysis as --fwe-refit; with perm, fixed is refused as the program
    # refuses it.
    args = study_arguments(SHARED_STUDY)
    out = os.path.join(tmp, "cli")
    os.mkdir(out)
    done = subprocess.run([TORVA_EXE, "--fwe", "wild", "--fwe-refit", "fixed", "--resamples", "19", "--no-report",
                           *with_out(args, out)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    result = torva.analyse(**torva.read_raw_study(*args), fwe="wild", fwe_refit="fixed", resamples=19)
    for h in torva.SCALES:
        with open(os.path.join(out, "BfwePMA_h%d.dat" % h), "rb") as f:
            assert result[h].log10p_fwe.tobytes(order="F") == f.read(), h
    with pytest.raises(ValueError, match="--fwe-refit fixed applies to --fwe wild only"):
        torva.analyse(**torva.read_raw_study(*args), fwe="perm", fwe_refit="fixed", resamples=19)


def test_calibrated_maps_match_the_stand_alone_program(tmp):
    # calibrate reaches the analysis as --calibrate: the calibrated maps (and with fdr their
    # adjusted form) come back as log10p_cal and log10p_calfdr; without fwe it is refused.
    args = study_arguments(SHARED_STUDY)
    out = os.path.join(tmp, "cli")
    os.mkdir(out)
    done = subprocess.run([TORVA_EXE, "--fwe", "wild", "--resamples", "19", "--calibrate", "--fdr", "0.1",
                           "--no-report", *with_out(args, out)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    study = torva.read_raw_study(*args)
    result = torva.analyse(**study, fwe="wild", resamples=19, calibrate=True, fdr=0.1)
    for h in torva.SCALES:
        for name, stem in (("log10p_cal", "BcalPMA"), ("log10p_calfdr", "BcalfdrPMA")):
            with open(os.path.join(out, "%s_h%d.dat" % (stem, h)), "rb") as f:
                assert getattr(result[h], name).tobytes(order="F") == f.read(), (name, h)
    plain = torva.analyse(**study, fwe="wild", resamples=19, calibrate=True)
    assert plain[6].log10p_cal is not None and plain[6].log10p_calfdr is None
    assert torva.analyse(**study, fwe="wild", resamples=19)[6].log10p_cal is None
    with pytest.raises(ValueError, match="--calibrate: .* needs --fwe wild|perm"):
        torva.analyse(**study, calibrate=True)


# read_raw_study reads through the program's own readers: a decimal text becomes the float
# nearest it (a text just above the midpoint of two floats, which reads as the midpoint in
# double and then rounds to the even float, is the float above), a NIfTI mask and image-list
# entries are read as the program reads them, and a file the program refuses raises its
# message.
def test_read_raw_study_reads_as_the_program_reads(tmp):
    args = make_study(os.path.join(tmp, "study"), "--seed", "4", "--nifti")
    args = list(args)
    with open(args[5]) as f:
        words = f.read().split()
    words[0] = "1.0000000596046447753906250000001"  # 1 + 2^-24, plus a little
    design = os.path.join(tmp, "design.txt")
    with open(design, "w") as f:
        f.write(" ".join(words) + "\n")
    args[5] = design
    study = torva.read_raw_study(*args)
    assert study["design"][0, 0] == np.nextafter(np.float32(1), np.float32(2))
    assert np.float32(float(words[0])) == np.float32(1)  # what reading through double gave
    import nibabel as nib
    mask = np.asarray(nib.load(args[6]).dataobj, dtype=np.float32)
    assert study["mask"].tobytes() == mask.tobytes()
    out = os.path.join(tmp, "out")
    os.mkdir(out)
    result = torva.analyse(**study)
    done = standalone(with_out(args, out))
    assert done.returncode == 0, done.stdout
    assert result[6].log10p.tobytes(order="F") == read_bytes(os.path.join(out, "BrawPMA_h6.dat"))

    words[4] = "abc"
    with open(design, "w") as f:
        f.write(" ".join(words) + "\n")
    with pytest.raises(ValueError, match=re.escape("Design matrix file %s: value 5 is not a number." % design)):
        torva.read_raw_study(*args)
