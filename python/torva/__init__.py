"""torva: longitudinal voxel-wise analysis of imaging studies, from Python.

analyse() runs the whole analysis on numpy arrays in this process, in memory (no file is read or
written), and returns the result maps as numpy arrays; run() is the file-based run of the
stand-alone program (same files, same bytes). load_nifti_study() and save_nifti() read a study
from NIfTI images and write the result maps as NIfTI images with nibabel. analyse_table() runs a
study given as one table (a path, a dict of columns or a pandas DataFrame) with a model and a
test by name; table_study() returns the arrays it hands to analyse().

Nothing is printed unless asked for (verbose=True echoes the console text). The lines the
stand-alone program writes on standard error (the storage layout, the sandwich cap and FDR
counts, the detail of a stop) go to the logger "torva" at level INFO; warnings about the
analysis would go to warnings.warn (no line of the analysis is one today).

Every call is an analysis of its own: the GIL is released while it runs, so calls from several
threads run at the same time, and a call from a progress callback runs inside the one whose
progress it reports; each gives the results it gives alone.

Axis order: volumes are (X, Y, Z) arrays in nibabel's order. X is the fastest axis of the raw
volume files (VolDim2), Y the middle one (VolDim1), Z the slowest (VolDim3).
"""

import csv
import io
import logging  # loaded here, not in the middle of a run: the run's diagnostics go to it
import math
import os

import numpy as np

from . import _core

__all__ = ["analyse", "run", "SCALES", "Result", "ScaleMaps", "Constraints", "read_raw_study",
           "load_nifti_study", "save_nifti", "analyse_table", "table_study", "TableStudy", "NamedMaps"]

SCALES = (1, 5, 6)


class Constraints:
    """The hypothesis L·beta = b of the Wald tests.

    L: (rows, covariates * components) array; column (c - 1) * covariates + k is component c,
       covariate k (both 1-based).
    b: (rows,) right-hand side.
    columns: (rows,) 1-based column numbers naming the square block of L that is checked for
       positive definiteness.
    """

    def __init__(self, L, b, columns):
        self.L = L
        self.b = b
        self.columns = columns

    def __iter__(self):
        return iter((self.L, self.b, self.columns))


class ScaleMaps:
    """The maps of one scale, each an (X, Y, Z)-shaped float32 array (0 outside the analysed
    voxels): estimate and variance have two leading axes (covariates, components).
    log10p_fdr: -log10 of the Benjamini-Hochberg adjusted p-values when analyse() was given
    fdr, else None. log10p_fwe: -log10 of the family-wise adjusted p-values from resampling the
    whole analysis when analyse() was given fwe, else None. log10p_cal: -log10 of each voxel's
    p against the resampled null of its neighbour-count class when analyse() was given fwe and
    calibrate=True, else None; log10p_calfdr: their Benjamini-Hochberg adjusted form when fdr
    was given too, else None."""

    def __init__(self, estimate, variance, wald, log10p, log10p_bonferroni, log10p_fdr=None,
                 log10p_fwe=None, log10p_cal=None, log10p_calfdr=None):
        self.estimate = estimate
        self.variance = variance
        self.wald = wald
        self.log10p = log10p
        self.log10p_bonferroni = log10p_bonferroni
        self.log10p_fdr = log10p_fdr
        self.log10p_fwe = log10p_fwe
        self.log10p_cal = log10p_cal
        self.log10p_calfdr = log10p_calfdr


class Result:
    """The results of one analysis.

    scales: {1: ScaleMaps, 5: ScaleMaps, 6: ScaleMaps}; result[h] is scales[h].
    analysed: (X, Y, Z) bool mask of the analysed voxels.
    skipped_nonfinite: mask voxels left out because some image holds NaN or infinity there.
    log: the text of the run log. console: the console text of the run.
    """

    def __init__(self, scales, analysed, skipped_nonfinite, log, console):
        self.scales = scales
        self.analysed = analysed
        self.skipped_nonfinite = skipped_nonfinite
        self.log = log
        self.console = console

    def __getitem__(self, scale):
        return self.scales[scale]


def run(*arguments, verbose=False, progress=None, **options):
    """Run the file-based analysis of the stand-alone program in this process.

    arguments: the fourteen arguments DimSPD, NoSubject, NoCovariate, MaxTimePoint, TIMEFILE,
    DESIGNFILE, MASK, IMAGELIST, NCONSTRAINT, CONSTRAINTFILE, OUTDIR, VolDim1, VolDim2,
    VolDim3 (numbers, and paths as str or os.PathLike). The result files, OutputFilenames.txt,
    the run log and the report page are written to OUTDIR as by the stand-alone program (the
    same bytes, but for the run time on the report page); the options come from the same
    environment variables (TORVA_NUM_THREADS, ...).
    verbose: print the console text on sys.stdout as it comes. progress: callable(what, done,
    total) called a few times a second during the voxel loops (an exception it raises ends the
    run and is raised; run() or analyse() called from it runs an analysis of its own).
    options: every option of the stand-alone program (`torva --help`) by its name with '_' for
    '-', checked as the program checks it; None leaves one at its default. For example
    threads=2 (worker threads, 1 to 1024), sandwich="kc" (small-sample correction of the
    tests' robust covariance: "none", "kc" or "md"), fdr=0.05 (also the Benjamini-Hochberg
    adjusted maps BfdrPMA_h<scale>.dat), fwe="wild" or "perm" with resamples=B (at least 19)
    and fwe_seed=S (also the family-wise adjusted maps BfwePMA_h<scale>.dat and
    ResampleMaxima.txt; with calibrate=True also BcalPMA_h<scale>.dat and, with fdr,
    BcalfdrPMA_h<scale>.dat), nifti=True, report=False, storage="packed", dry_run=True (returns
    the predictions' text). The progress line option is the progress callable here.

    Returns the console text. Refused input raises ValueError with the stand-alone program's
    message, an unwritable output OSError, exhausted memory MemoryError; Ctrl-C raises
    KeyboardInterrupt within about a second. The GIL is released while the analysis runs.
    """
    if len(arguments) != len(_core.ARGUMENTS):
        raise TypeError("run() takes the fourteen arguments of the stand-alone program, got %d"
                        % len(arguments))
    args = [os.fsdecode(os.fspath(a)) if is_text else float(a)
            for a, (_, is_text) in zip(arguments, _core.ARGUMENTS)]
    console, _, _ = _core.run(args, bool(verbose), progress, options=options)
    return console


def _float_array(value, name):
    a = np.asarray(value)
    if a.dtype.kind not in "biuf":
        raise TypeError("%s must be a real numeric array, got dtype %s" % (name, a.dtype))
    # Converted to float32 where needed; the layout is left to the grid order formed later, so
    # that a float32 array already in the volume files' order (X fastest) is not copied.
    return np.asarray(a, dtype=np.float32)


def _times(times, images):
    """Per-subject counts and the flat float32 times from either accepted form."""
    if isinstance(times, tuple) and len(times) == 2 and np.ndim(times[1]) == 1 and np.ndim(times[0]) == 1:
        flat = _float_array(times[0], "times")
        counts = np.asarray(times[1])
        if counts.dtype.kind not in "iu":
            raise TypeError("the per-subject counts of times must be integers")
        counts = [int(c) for c in counts]
        if any(c < 0 for c in counts) or sum(counts) != flat.shape[0]:
            raise ValueError("times: the counts must be non-negative and add up to the %d times given"
                             % flat.shape[0])
    else:
        per = [_float_array(t, "times[%d]" % s) for s, t in enumerate(times)]
        for s, t in enumerate(per):
            if t.ndim != 1:
                raise ValueError("times[%d] must be a 1-D array of that subject's image times" % s)
        counts = [t.shape[0] for t in per]
        flat = np.concatenate(per) if per else np.zeros(0, np.float32)
    if sum(counts) != images:
        raise ValueError("times: %d images in all, but responses has shape (%d, ...): expected %d"
                         % (sum(counts), images, images))
    if not counts:
        raise ValueError("times: there must be at least one subject")
    return counts, flat


def analyse(responses, mask, times, design, constraints, *, verbose=False, progress=None,
            **options):
    """Run the whole analysis on arrays and return the result maps as arrays.

    responses: (images, components, X, Y, Z) array, or (images, X, Y, Z) for one component,
        images grouped by subject in the order of `times`.
    mask: (X, Y, Z) array; voxels whose value is above 0.1 are analysed.
    times: a list of per-subject 1-D arrays of image times, or a tuple (times, counts) of all
        times and the per-subject image counts. Times are rescaled to 0..4 as in every run.
    design: (images, covariates) array.
    constraints: a Constraints record or a tuple (L, b, columns), see Constraints. At most
        covariates x components - 1 rows are tested (the first ones), as in every run.
    verbose: print the console text as it comes (otherwise nothing is printed). progress:
        callable(what, done, total), called a few times a second while the voxel loops run
        (run() or analyse() called from it runs an analysis of its own).
    options: the options of run() that do not concern files, checked as the stand-alone
        program checks them (None: the default): threads=N (1 to 1024), sandwich="none" |
        "kc" | "md" (small-sample correction of the tests' robust covariance; the estimates
        do not change), fdr=Q (also each scale's -log10 Benjamini-Hochberg adjusted p-values
        as log10p_fdr), fwe="wild" | "perm" with resamples=B (at least 19) and fwe_seed=S
        (also each scale's -log10 family-wise adjusted p-values from resampling the whole
        analysis, as log10p_fwe) and with it calibrate=True (also each voxel's -log10 p
        against the resampled null of its neighbour-count class, as log10p_cal, and with fdr
        its Benjamini-Hochberg adjusted form, as log10p_calfdr), storage="packed" (a storage
        layout). nifti, report,
        dry_run and ranks raise TypeError: nothing is written.

    Every real value is used in single precision: float64 (or any wider) input is rounded to
    float32, which is the analysis's own rounding (the file readers do the same), so results
    equal those of the stand-alone program on files holding the same values. Integer arrays
    are converted to float32; complex or non-numeric arrays are refused (TypeError), and an
    array of the wrong shape raises ValueError naming the argument and the expected shape.

    The analysis runs in memory: no file is read or written. The arrays pass the checks of the
    stand-alone program's file readers, and the maps have the bytes of its result files on the
    same data.

    Returns a Result: per scale (1, 5, 6) estimate and variance of shape
    (covariates, components, X, Y, Z), wald, log10p and log10p_bonferroni of shape (X, Y, Z)
    (-log10 of the raw and Bonferroni-corrected p-values), plus analysed, skipped_nonfinite,
    log (the run log's text, inputs named by argument; MaxTimePoint is the largest image count
    less one) and console (the program's console text). Refused input raises ValueError with
    the stand-alone program's message, naming the argument where the program names a file
    ("design: covariate 2 of row 3 is not a finite single-precision number; ..."); exhausted
    memory MemoryError; Ctrl-C KeyboardInterrupt within about a second. The GIL is released
    while the analysis runs.
    """
    responses = _float_array(responses, "responses")
    if responses.ndim == 4:
        responses = responses[:, np.newaxis]
    if responses.ndim != 5:
        raise ValueError("responses must have shape (images, components, X, Y, Z) or (images, X, Y, Z), "
                         "got %s" % (responses.shape,))
    images, components = responses.shape[:2]
    grid = responses.shape[2:]
    if images < 1 or components < 1 or min(grid) < 1:
        raise ValueError("responses must hold at least one image, component and voxel, got shape %s"
                         % (responses.shape,))
    mask = _float_array(mask, "mask")
    if mask.shape != grid:
        raise ValueError("mask must have shape %s (the grid of responses), got %s" % (grid, mask.shape))
    design = _float_array(design, "design")
    if design.ndim != 2 or design.shape[0] != images or design.shape[1] < 1:
        raise ValueError("design must have shape (%d, covariates), got %s" % (images, design.shape))
    covariates = design.shape[1]
    counts, flat_times = _times(times, images)
    if not isinstance(constraints, Constraints):
        if len(constraints) != 3:
            raise ValueError("constraints must be a Constraints record or a tuple (L, b, columns)")
        constraints = Constraints(*constraints)
    nparam = covariates * components
    L = _float_array(constraints.L, "constraints.L")
    if L.ndim == 1:
        L = L[np.newaxis]
    if L.ndim != 2 or L.shape[1] != nparam:
        raise ValueError("constraints.L must have shape (rows, %d) (covariates x components), got %s"
                         % (nparam, L.shape))
    rows = L.shape[0]
    b = _float_array(constraints.b, "constraints.b").reshape(-1)
    if b.shape != (rows,):
        raise ValueError("constraints.b must have shape (%d,), got %s" % (rows, b.shape))
    columns = np.asarray(constraints.columns).reshape(-1)
    if columns.dtype.kind not in "iu" or columns.shape != (rows,):
        raise ValueError("constraints.columns must be %d integers (1-based), got %s of dtype %s"
                         % (rows, columns.shape, columns.dtype))

    # The arrays in the order of the program's files: volumes in grid order (X fastest).
    def grid_order(a):
        return np.ascontiguousarray(np.moveaxis(a, (-3, -1), (-1, -3)))

    args = [float(components), float(len(counts)), float(covariates), float(max(max(counts) - 1, 0)),
            "times", "design", "mask", "responses", float(rows), "constraints", "(kept in memory)",
            float(grid[1]), float(grid[0]), float(grid[2])]
    console, analysed, nonfinite, log, maps = _core.analyse(
        args, np.asarray(counts, dtype=np.int64), flat_times, design, grid_order(mask),
        grid_order(responses), L, b, columns.astype(np.int64), bool(verbose), progress,
        options=options)

    # Each map is a view of the analysis's own array, in the (X, Y, Z) order of the volumes.
    scales = {h: {"estimate": np.empty((covariates, components) + grid, np.float32),
                  "variance": np.empty((covariates, components) + grid, np.float32),
                  "log10p_fdr": None, "log10p_fwe": None, "log10p_cal": None,
                  "log10p_calfdr": None} for h in SCALES}
    for kind, h, p, values in maps:
        volume = values.reshape(grid, order="F")
        if kind in ("estimate", "variance"):
            c, k = divmod(p - 1, covariates)
            scales[h][kind][k, c] = volume
        else:
            scales[h][kind] = volume
    return Result({h: ScaleMaps(**maps) for h, maps in scales.items()},
                  analysed.reshape(grid, order="F"), int(nonfinite), log, console)


def _volumes(entries, names, grid):
    """Whole volumes in (X, Y, Z) order from mask or image-list entries, read by the analysis's
    own volume reader (NIfTI with "path[k]" selectors, or raw 8-bit, 16-bit or float32 by the
    file's size) on the grid (X, Y, Z) = (VolDim2, VolDim1, VolDim3): an (entries, X, Y, Z)
    float32 array. A refused volume raises ValueError with the program's message."""
    x, y, z = grid
    data = _core.read_volumes([os.fsdecode(os.fspath(e)) for e in entries], list(names), y, x, z)
    return np.transpose(data, (0, 3, 2, 1))


def _whole(values, name):
    """The integers among a text input's numbers (counts, column numbers)."""
    if not all(float(v).is_integer() for v in values):
        raise ValueError("%s: %s must be whole numbers" % (name, ", ".join("%g" % v for v in values
                                                                            if not float(v).is_integer())))
    return [int(v) for v in values]


def read_raw_study(dimspd, subjects, covariates, max_time_point, time_file, design_file, mask_file,
                   image_list, nconstraint, constraint_file, out_dir, dim1, dim2, dim3):
    """Read a study in the stand-alone program's file formats into analyse()'s arguments.

    Takes the same fourteen arguments as run() (out_dir and max_time_point are not used) and
    returns a dict with responses, mask, times, design and constraints. The numbers and the
    volumes are read by the program's own readers: each decimal value becomes the float nearest
    its text, and volumes may be 8-bit, 16-bit or float32 raw files or NIfTI (an image-list
    entry "path[k]" selects volume k of a 4-D file). A file the program refuses raises
    ValueError with its message.
    """
    dimspd, subjects, covariates = int(dimspd), int(subjects), int(covariates)
    nconstraint = int(nconstraint)
    dim1, dim2, dim3 = int(dim1), int(dim2), int(dim3)
    grid = (dim2, dim1, dim3)
    time_file, design_file, constraint_file = (os.fsdecode(os.fspath(f))
                                               for f in (time_file, design_file, constraint_file))

    counts = _whole(_core.read_numbers(time_file, "Time-point file", subjects), "image counts")
    images = sum(counts)
    flat = _core.read_numbers(time_file, "Time-point file", subjects + images)[subjects:]
    design = _core.read_numbers(design_file, "Design matrix file", images * covariates)
    design = design[:(design.size // covariates) * covariates if covariates else 0].reshape(-1, covariates)
    with open(image_list) as f:
        paths = [line.rstrip("\r\n") for line in f][:images * dimspd]
    names = ["Image %d component %d (line %d of the image list)" % (n // dimspd + 1, n % dimspd + 1, n + 1)
             for n in range(len(paths))]
    responses = _volumes(paths, names, grid).reshape((images, dimspd) + grid)
    nparam = covariates * dimspd
    rows = min(nconstraint, nparam - 1)
    words = _core.read_numbers(constraint_file, "Constraint file", rows * nparam + 2 * rows)
    L = words[:rows * nparam].reshape(rows, nparam)
    b = words[rows * nparam:rows * nparam + rows]
    columns = np.array(_whole(words[rows * nparam + rows:rows * nparam + 2 * rows], "constraint columns"))
    return dict(responses=responses, mask=_volumes([mask_file], ["Mask"], grid)[0], times=(flat, np.array(counts)),
                design=design, constraints=Constraints(L, b, columns))


def load_nifti_study(images, mask, times, design, constraints, components=1):
    """Read a study's volumes from NIfTI files (nibabel) into analyse()'s arguments.

    images: the image files, image by image (and, with components > 1, component by
        component within an image, as in the program's image list); or a single 4-D file whose
        last axis runs over the same sequence.
    mask: the mask file; its affine is the one save_nifti() gives the result maps.
    times, design, constraints: as for analyse().
    Returns a dict of analyse()'s arguments; pass it on as analyse(**study).
    """
    import nibabel as nib
    if isinstance(images, (str, os.PathLike)):
        data = np.asarray(nib.load(images).dataobj, dtype=np.float32)
        volumes = np.moveaxis(data, -1, 0)
    else:
        volumes = np.stack([np.asarray(nib.load(p).dataobj, dtype=np.float32) for p in images])
    if volumes.shape[0] % components:
        raise ValueError("images: %d volumes is not a whole number of images of %d components"
                         % (volumes.shape[0], components))
    responses = volumes.reshape((volumes.shape[0] // components, components) + volumes.shape[1:])
    mask_data = np.asarray(nib.load(mask).dataobj, dtype=np.float32)
    return dict(responses=responses, mask=mask_data, times=times, design=design,
                constraints=constraints)


def save_nifti(result, mask, out_dir, prefix="torva_"):
    """Save a Result's maps as NIfTI images (nibabel) with the affine of the mask image.

    mask: the mask file name or a nibabel image. Writes, per scale h, {prefix}estimate_h{h},
    {prefix}variance_h{h} (5-D: X, Y, Z, covariates, components), {prefix}wald_h{h},
    {prefix}log10p_h{h} and {prefix}log10p_bonferroni_h{h}, plus {prefix}analysed (uint8),
    all .nii.gz in out_dir. Returns the list of paths written.
    """
    import nibabel as nib
    img = nib.load(mask) if isinstance(mask, (str, os.PathLike)) else mask
    affine = img.affine
    written = []

    def save(data, name):
        path = os.path.join(out_dir, prefix + name + ".nii.gz")
        nib.save(nib.Nifti1Image(data, affine), path)
        written.append(path)

    for h, maps in sorted(result.scales.items()):
        save(np.moveaxis(maps.estimate, (0, 1), (3, 4)), "estimate_h%d" % h)
        save(np.moveaxis(maps.variance, (0, 1), (3, 4)), "variance_h%d" % h)
        save(maps.wald, "wald_h%d" % h)
        save(maps.log10p, "log10p_h%d" % h)
        save(maps.log10p_bonferroni, "log10p_bonferroni_h%d" % h)
    save(result.analysed.astype(np.uint8), "analysed")
    return written


# ---- A study given as one table ----------------------------------------------------------------

class NamedMaps(np.ndarray):
    """Estimate or variance maps (covariates, components, X, Y, Z) whose first axis may also be
    indexed by design column name: maps["group[patient]"] is that column's (components, X, Y, Z)
    maps. names: the design column names, in order."""

    def __new__(cls, array, names):
        obj = np.asarray(array).view(cls)
        obj.names = tuple(names)
        return obj

    def __array_finalize__(self, obj):
        self.names = getattr(obj, "names", None)

    def __getitem__(self, key):
        if isinstance(key, str):
            if not self.names or key not in self.names:
                raise KeyError("no design column %r (the columns: %s)" % (key, ", ".join(self.names or ())))
            return np.asarray(self)[self.names.index(key)]
        return np.asarray(self)[key]


class TableStudy(dict):
    """analyse()'s arguments (responses, mask, times, design, constraints) built from a table;
    analyse(**study) runs it. design_columns: the name of each design column; subjects: the
    subjects in the order of their first row; images: the image paths, image by image (components
    within)."""

    def __init__(self, arrays, design_columns, subjects, images):
        super().__init__(arrays)
        self.design_columns = list(design_columns)
        self.subjects = list(subjects)
        self.images = list(images)


def _cell_text(value):
    """A table cell as text: numbers in their shortest exact decimal form, missing values empty."""
    if value is None:
        return ""
    if isinstance(value, (str, bytes)):
        return os.fsdecode(value) if isinstance(value, bytes) else value
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        v = float(value)
        return "" if math.isnan(v) else repr(v)
    return str(value)


def _table_source(table):
    """(bytes, name, folder) of a table given as a path, a dict of columns or a DataFrame."""
    if isinstance(table, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(table))
        with open(path, "rb") as f:
            data = f.read()
        return data, path, os.path.dirname(os.path.abspath(path))
    if hasattr(table, "columns") and hasattr(table, "__getitem__") and not isinstance(table, dict):
        columns = {str(c): list(table[c]) for c in table.columns}  # a pandas DataFrame
    elif isinstance(table, dict):
        columns = {str(k): list(v) for k, v in table.items()}
    else:
        raise TypeError("table must be a path, a dict of columns or a pandas DataFrame, got %s"
                        % type(table).__name__)
    lengths = {len(v) for v in columns.values()}
    if len(lengths) > 1:
        raise ValueError("table: the columns have different lengths (%s)"
                         % ", ".join("%s: %d" % (k, len(v)) for k, v in columns.items()))
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    names = list(columns)
    writer.writerow(names)
    for row in zip(*(columns[n] for n in names)):
        writer.writerow([_cell_text(v) for v in row])
    return out.getvalue().encode("utf-8"), "<table>", os.getcwd()


def table_study(table, mask, model=None, test=None, reference=None, component=None, dims=None):
    """The arrays analyse() takes, from a study given as one table.

    table: a path to a tab- or comma-separated file (image paths relative to its folder), a
        dict of columns or a pandas DataFrame (image paths relative to the current folder). One
        row per image; reserved columns subject, time and image (or image1..imageD).
    mask: a path (NIfTI, or raw with dims) or an (X, Y, Z) array.
    model: terms joined by "+" ("1 + time + group + time:group"); None: "1 + time".
    test: the terms (or design column names) whose coefficients are tested as 0, joined by ",".
    reference: "COLUMN=LEVEL", a list of them or a dict {column: level}: reference levels of
        factors (default: the first level in sorted order).
    component: test this response component alone (1-based); None: every component.
    dims: (VolDim1, VolDim2, VolDim3) for raw volumes when the mask is a raw file.

    Returns a TableStudy: analyse(**study) runs it, study.design_columns names the design's
    columns. A table the analysis cannot use raises ValueError naming its line and column, as
    `torva table` does.
    """
    data, name, folder = _table_source(table)
    if reference is None:
        refs = []
    elif isinstance(reference, str):
        refs = [reference]
    elif isinstance(reference, dict):
        refs = ["%s=%s" % (k, v) for k, v in reference.items()]
    else:
        refs = [str(r) for r in reference]
    core = _core.table_study(data, name, folder, model or "", test or "", refs,
                             int(component) if component else 0)
    grid = None
    if dims is not None:
        d1, d2, d3 = (int(d) for d in dims)
        grid = (d2, d1, d3)
    dimspd = core["dimspd"]
    entries = list(core["images"])
    names = ["Image %d component %d (row %d of the table)" % (n // dimspd + 1, n % dimspd + 1, n + 1)
             for n in range(len(entries))]
    if isinstance(mask, (str, bytes, os.PathLike)):
        mask = os.fsdecode(os.fspath(mask))
        if grid is None:
            header = _core.volume_grid(mask)
            if header is None:
                raise ValueError("%s is a raw volume: give the grid with dims=(VolDim1, VolDim2, VolDim3)"
                                 % mask)
            grid = (header[1], header[0], header[2])
        # The mask first: every NIfTI image is checked against its grid, as `torva table` does.
        read = _volumes([mask] + entries, ["Mask"] + names, grid)
        mask, volumes = read[0], read[1:]
    else:
        mask = np.asarray(mask, dtype=np.float32)
        if mask.ndim != 3:
            raise ValueError("mask must be an (X, Y, Z) volume, got shape %s" % (mask.shape,))
        volumes = _volumes(entries, names, mask.shape)
    grid = mask.shape
    responses = volumes.reshape((len(volumes) // dimspd, dimspd) + grid)
    L = core["L"]
    arrays = dict(responses=responses, mask=mask, times=(core["times"], core["counts"]),
                  design=core["design"],
                  constraints=Constraints(L, np.zeros(L.shape[0], np.float32), core["columns"]))
    return TableStudy(arrays, core["design_columns"], core["subjects"], core["images"])


def analyse_table(table, mask, model=None, test=None, reference=None, component=None, dims=None,
                  **options):
    """Run the analysis of a study given as one table (see table_study) and return its Result.

    options: those of analyse() (verbose, progress, threads, sandwich, fdr, fwe, ...). The Result also has
    design_columns, and each scale's estimate and variance are NamedMaps: the maps of a design
    column are reachable by its name, result[6].estimate["group[patient]"] (shape
    (components, X, Y, Z)). The maps are those of `torva table` on the same table.
    """
    study = table_study(table, mask, model=model, test=test, reference=reference,
                        component=component, dims=dims)
    result = analyse(**study, **options)
    for maps in result.scales.values():
        maps.estimate = NamedMaps(maps.estimate, study.design_columns)
        maps.variance = NamedMaps(maps.variance, study.design_columns)
    result.design_columns = list(study.design_columns)
    return result
