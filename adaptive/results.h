// Tests, p-values and result files of step 3.
#ifndef TORVA_ADAPTIVE_RESULTS_H
#define TORVA_ADAPTIVE_RESULTS_H

#include <cerrno>
#include <cstdio>

#include "adaptive/adaptive.h"
#include "voxelfit/voxelfit.h"
#include "volumeio/volumeio.h"

namespace torva {

// Upper-tail F probability of a Wald statistic W with q = NoConstraint constraints and
// n = NoSubject subjects: F = (|W| (n - q), both in single precision, widened) / ((n - 1) q),
// the divisor an integer product; x = (n - q) / ((n - q) + q F) in double;
// p = betai((n - q)/2, q/2, x), narrowed to single precision; a p <= 0 becomes 0.
float raw_p_value(float W, int n, int q);

// Bonferroni correction: count * raw in single precision, capped at 1.
float corrected_p_value(float raw, int count);

// -log10(p) formed in double as the negation of log10 (so p = 1 gives -0.0) and stored in
// single precision; zero_value when |p| is 0.
float neg_log10(float p, float zero_value);

// The list of written result files and the name of the file being written. Names are
// OutputDir, "/", the file name, of any length. As a sink, a map goes to
// OutputDir/BetaMA_h<scale>_P<param>.dat (Estimate), BetaSTD_h<scale>_P<param>.dat
// (Variance), BwaldMA_h<scale>.dat, BrawPMA_h<scale>.dat, BcorPMA_h<scale>.dat,
// BfdrPMA_h<scale>.dat, BfwePMA_h<scale>.dat, BcalPMA_h<scale>.dat or BcalfdrPMA_h<scale>.dat
// (write_result_volume, with the NIfTI twin's intent and description of its kind); finish
// closes the lists (result_files_close).
struct ResultFiles final : ResultSink {
  const char *dir = nullptr;   // OutputDir, borrowed
  File list;                   // OutputFilenames.txt, open between open and close
  Text list_name;              // its full name
  Text name;                   // full name of the result file being formed
  // NIfTI twins: with a geometry, every result file name.dat is also written as
  // name.nii.gz and listed in OutputNifti.txt.
  const NiftiGeometry *nifti = nullptr;  // borrowed; null: no twins
  File nifti_list;             // OutputNifti.txt
  Text nifti_list_name;
  Text nifti_name;             // full name of the twin being formed
  Text nifti_partial_name;     // the temporary name the twin is written under
  Text partial_name;           // the temporary name a result file is written under
  // Names of the design's columns (NoCovariate), borrowed; null or empty: the twins of the
  // estimate and variance maps are described by coefficient number alone.
  const std::vector<Text> *covariate_names = nullptr;

  void put(const Run &run, const ResultMap &map, const float *values, const int *AnalysedFlag,
           const float *report_wald) override;
  void finish(const Run &run) override;
};


// Creates OutputDir/OutputFilenames.txt and, with a geometry, OutputDir/OutputNifti.txt as
// new files (create_fresh_file: never through a link planted there). In a group of processes
// only rank 0 of the run's group creates them.
void result_files_open(const Run &run, ResultFiles &rf, const char *OutputDir, const NiftiGeometry *nifti = nullptr);

// Creates the result volume path: the run's NoVoxel little-endian float32 values in grid order,
// values[k] (k = 1..NopointSur) at the k-th grid point whose AnalysedFlag is at least 1, 0.0
// elsewhere. The values are written to path + ".partial" (created afresh, never through a
// link, and registered with partial_file_set for an interrupt) and renamed to path only when
// complete, so path is never a partly written file of this run (the rename replaces a link
// standing at path, never follows it); then path is added as one line to the list, which is
// flushed. With report_wald non-null, every analysed value at most 0 is reported on the
// run's console as "[%f] %f" with report_wald[k] (no line break). On any failure the partial
// file is removed.
// With rf.nifti set, the same values also go to the twin path minus ".dat" plus ".nii.gz"
// (float32, rf.nifti's grid, intent as given; without a description, "torva <file name
// without .dat>"), written the same way under the twin's name + ".partial" and renamed once
// complete, after the .dat file is listed; then it is listed in OutputNifti.txt. A twin
// that cannot be written completely is removed and is a result-file failure; an earlier
// twin of that name stays as it was until the new one is complete.
void write_result_volume(const Run &run, ResultFiles &rf, const char *path, const float *values,
                         const int *AnalysedFlag, const float *report_wald,
                         const NiftiIntent &intent = NiftiIntent());

// Closes the lists.
void result_files_close(const Run &run, ResultFiles &rf);

// A result file (or the list) that cannot be created or completely written, with the
// system's error number err (0 when there is none): closes the list, prints "Cannot write
// the result file %s: <reason>\n" (": <reason>" only for a non-zero err) on the console,
// writes the same line to the run log and stops the run (StopKind::Output). Uses no heap
// memory.
[[noreturn]] void result_file_failure(const Run &run, ResultFiles &rf, const char *path, int err = errno);

// The BetaMA and BetaSTD volumes of scale h, p = 1..NoParam in turn, from s3.ScaleEstimate
// and the diagonal of s3.ScaleCovariance, laid out through s1.AnalysedFlag. In a group of
// processes every process calls both writers (its own voxels' values are gathered to rank 0,
// which writes the files); the rows of ScaleWald, ScaleRawP and ScaleCorP are the own
// voxels', ScaleFdrP rank 0's.
void write_estimate_volumes(const Run &run, ResultSink &sink, const Step1Results &s1, const Step3Arrays &s3, int h);

// The Wald, raw p (with its reports) and corrected p maps (BwaldMA, BrawPMA, BcorPMA
// volumes) of scale h, then, when ScaleFdrP is not null, the FDR map (BfdrPMA) from its row h.
void write_test_volumes(const Run &run, ResultSink &sink, const Step1Results &s1, int h, float **ScaleWald,
                        float **ScaleRawP, float **ScaleCorP, float **ScaleFdrP = nullptr);

}  // namespace torva

#endif
