// The dravel_cpu bodies of the shell alignment: shell means and the registrations
// between the means, spread over --nthr threads.
#define DRAVEL_WRAP_FILE "PostDravelAlignShellsFunctions.cpp"
#include "PostDravelAlignShellsFunctions.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>

#include "DravelUtils.h"
#include "utils/threads.h"
#include "ShellAlignmentPool.h"

namespace DRAVEL {

namespace {

// A volume of the geometry of scan 0 with trilinear interpolation, set to 1.
PELVAR::volume<float> unit_mask(const ECScanManager& sm)
{
  // The copy supplies the size and geometry; its voxel values are overwritten below.
  PELVAR::volume<float> m = sm.Scan(0, ScanType::Any).GetIma();
  // The shell cost function in PostDravelCF.cpp uses its pooled and slab-wise resampling only with
  // a trilinear mask.
  DravelUtils::SetTrilinearInterp(m);
  m = 1.0f;
  return m;
}

} // namespace

// Unwarps the scans at positions first_index to last_index - 1 of indx. Results are stored by
// position, not by scan number: with indx = {4, 9}, i = 1 unwarps scan 9 and fills slot 1. Both
// vectors must already be large enough, and concurrent calls need disjoint ranges because the
// slots are written without a lock.
void BonvoUtils::get_mean_scan_wrapper(unsigned int first_index, unsigned int last_index, const ECScanManager& sm,
                                       const std::vector<unsigned int>& indx, bool very_verbose,
                                       std::vector<PELVAR::volume<float>>& scans,
                                       std::vector<PELVAR::volume<float>>& masks) try
{
  // Static, so that all threads and calls share it and each number is printed and flushed as a
  // unit.
  static std::mutex cout_mutex;
  for (unsigned int i = first_index; i < last_index; i++) {
    if (very_verbose) {
      const std::lock_guard<std::mutex> lock(cout_mutex);
      std::printf("%d ", static_cast<int>(indx[i]));
      std::fflush(stdout);
    }
    // Each scan starts from a fresh mask of ones, which goes through GetUnwarpedScan before it is
    // stored; reusing one would mix the masks of different scans.
    PELVAR::volume<float> m = unit_mask(sm);
    scans[i] = sm.GetUnwarpedScan(indx[i], m, ScanType::Any);
    masks[i] = m;
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::get_mean_scan_wrapper(unsigned int, unsigned int, const DRAVEL::ECScanManager &, const std::vector<unsigned int> &, bool, std::vector<PELVAR::volume<float>> &, std::vector<PELVAR::volume<float>> &)")

PELVAR::volume<float> BonvoUtils::get_mean_scan(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                const std::vector<unsigned int>& indx,
                                                PELVAR::volume<float>& mask) try
{
  const bool vv = clo.VeryVerbose();
  // Scan 0 only lends its geometry to the sum, which starts from zero.
  PELVAR::volume<float> mean = sm.Scan(0, ScanType::Any).GetIma();
  mean = 0.0f;
  // Starts at 1 and is multiplied by each scan's mask, so a voxel that is 0 in one of them stays 0
  // in the result.
  mask = unit_mask(sm);
  if (vv) std::cout << "Calculating shell means" << std::endl << "Scan: " << std::endl;
  const unsigned int nthr = clo.NumberOfThreads();
  // This branch holds one unwarped scan at a time, while the threaded one keeps the whole list in
  // memory until it is summed.
  if (nthr <= 1) {
    for (unsigned int g : indx) {
      if (vv) {
        std::printf("%d ", static_cast<int>(g));
        std::fflush(stdout);
      }
      PELVAR::volume<float> tmpmask = unit_mask(sm);
      mean += sm.GetUnwarpedScan(g, tmpmask, ScanType::Any);
      mask *= tmpmask;
    }
  }
  else {
    // Workers fill one slot per scan; the sum is taken here in list order, so the mean
    // does not depend on the number of threads or on their timing.
    std::vector<PELVAR::volume<float>> scans(indx.size()), masks(indx.size());
    Utilities::run_on_queue(static_cast<unsigned int>(indx.size()), nthr, [&](unsigned int i) {
      get_mean_scan_wrapper(i, i + 1, sm, indx, vv, scans, masks);
    });
    for (size_t i = 0; i < indx.size(); i++) {
      mean += scans[i];
      mask *= masks[i];
    }
  }
  if (vv) std::cout << std::endl;
  // Divides by the length of the list, not by a count per voxel, so indx must not be empty. Values
  // 90, 100 and 110 give 100.
  mean /= static_cast<float>(indx.size());
  return mean;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::BonvoUtils::get_mean_scan(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<unsigned int> &, PELVAR::volume<float> &)")

// All groups' scans from one queue. Each group's unwarped scans are added to its mean
// in list order by whichever thread finds the next one in line done, and freed once
// added: the sums of get_mean_scan, with no more scans held than are being made.
std::vector<PELVAR::volume<float>> BonvoUtils::get_mean_scans(const DravelCommandLineOptions& clo,
                                                              const ECScanManager& sm,
                                                              const std::vector<std::vector<unsigned int>>& groups,
                                                              std::vector<PELVAR::volume<float>>& masks) try
{
  const size_t ng = groups.size();
  std::vector<PELVAR::volume<float>> means(ng);
  masks.assign(ng, PELVAR::volume<float>());
  const unsigned int nthr = clo.NumberOfThreads();
  if (nthr <= 1) {
    // The serial case hands each group to get_mean_scan, which resets the mean and the mask
    // itself.
    for (size_t g = 0; g < ng; g++) means[g] = get_mean_scan(clo, sm, groups[g], masks[g]);
    return means;
  }
  const bool vv = clo.VeryVerbose();
  if (vv) std::cout << "Calculating shell means" << std::endl << "Scan: " << std::endl;
  // The progress of one group's sum. The mutex makes the type neither copyable nor movable, so the
  // vector below is created at its final size and never grows.
  struct Group
  {
    std::mutex m;
    std::vector<PELVAR::volume<float>> scans, masks;  // by position, until added
    std::vector<char> done;                           // under m
    size_t next = 0;                                  // the next position to add, under m
    bool adding = false;                              // a thread is adding, under m
  };
  std::vector<Group> grp(ng);
  // The groups are flattened into one list so that threads pass from one group to the next without
  // waiting: groups of 2 and 1 scans give (0,0), (0,1), (1,0).
  std::vector<std::pair<size_t, unsigned int>> jobs;  // (group, position)
  for (size_t g = 0; g < ng; g++) {
    means[g] = sm.Scan(0, ScanType::Any).GetIma();
    means[g] = 0.0f;
    masks[g] = unit_mask(sm);
    const size_t n = groups[g].size();
    // The slots must exist before the workers start, because get_mean_scan_wrapper writes into
    // them without holding the group's mutex.
    grp[g].scans.resize(n);
    grp[g].masks.resize(n);
    grp[g].done.assign(n, 0);
    for (unsigned int i = 0; i < n; i++) jobs.emplace_back(g, i);
  }
  Utilities::run_on_queue(static_cast<unsigned int>(jobs.size()), nthr, [&](unsigned int j) {
    const size_t g = jobs[j].first;
    const unsigned int i = jobs[j].second;
    Group& G = grp[g];
    // The costly unwarping runs outside the lock; only the bookkeeping after it is serialised.
    get_mean_scan_wrapper(i, i + 1, sm, groups[g], vv, G.scans, G.masks);
    std::unique_lock<std::mutex> lk(G.m);
    // Set under the mutex after the slot is filled, so a thread that sees the flag also sees the
    // finished scan and mask.
    G.done[i] = 1;
    if (G.adding) return;  // the thread that is adding will find it
    G.adding = true;
    // Adds the unbroken run of finished positions. If position 2 of three ends first, its thread
    // finds position 0 missing and leaves; position 0 is added when it ends, and the thread that
    // ends position 1 then adds 1 and 2. The fixed order matters because float sums depend on it.
    while (G.next < G.done.size() && G.done[G.next]) {
      const size_t q = G.next;
      // The sums are made unlocked so that other threads can mark their scans as done meanwhile;
      // the adding flag keeps them away from the mean and the mask.
      lk.unlock();
      means[g] += G.scans[q];
      masks[g] *= G.masks[q];
      G.scans[q] = PELVAR::volume<float>();
      G.masks[q] = PELVAR::volume<float>();
      lk.lock();
      G.next++;
    }
    // Cleared under the same lock that covered the last failed test of the loop. A thread that
    // marks its scan afterwards therefore finds adding false and takes over, so no finished scan
    // is left behind.
    G.adding = false;
  });
  if (vv) std::cout << std::endl;
  // The division waits until the queue has ended, when every group's sum is complete.
  for (size_t g = 0; g < ng; g++) means[g] /= static_cast<float>(groups[g].size());
  return means;
} DRAVEL_CATCH("static std::vector<PELVAR::volume<float>> DRAVEL::BonvoUtils::get_mean_scans(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<std::vector<unsigned int>> &, std::vector<PELVAR::volume<float>> &)")

void BonvoUtils::register_volumes_wrapper(unsigned int first_reg, unsigned int last_reg,
                                          const std::vector<std::pair<int, unsigned int>>& regs, bool pe_only,
                                          unsigned int pe_dir, const PELVAR::volume<float>& b0,
                                          const std::vector<PELVAR::volume<float>>& dwis,
                                          const PELVAR::volume<float>& mask, const std::vector<double>& grpb, bool vv,
                                          std::vector<NEWMAT::ColumnVector>& mov_par,
                                          std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                          unsigned int nthr) try
{
  static std::mutex cout_mutex;
  // Receives the registered image of each call; it is reused from one registration to the next and
  // not passed on.
  PELVAR::volume<float> rima;
  for (unsigned int r = first_reg; r < last_reg; r++) {
    const int f = regs[r].first;
    const unsigned int s = regs[r].second;
    // A first index of -1 stands for b0 as the reference; otherwise it is the shell to register
    // to. The pair (-1, 2) fills mov_par[2] and (0, 2) fills cmov_par[0][2]. These slots must
    // exist beforehand, and each pair has its own, so no lock is taken for them.
    const PELVAR::volume<float>& ref = f < 0 ? b0 : dwis[static_cast<size_t>(f)];
    NEWMAT::ColumnVector& out = f < 0 ? mov_par[s] : cmov_par[static_cast<size_t>(f)][s];
    out = pe_only ? register_volumes_along_PE(ref, dwis[s], mask, pe_dir, rima, nthr)
                  : register_volumes(ref, dwis[s], mask, rima, nthr);
    if (vv) {
      // Held over the whole report, so that the lines of registrations ending at the same time do
      // not mix. Reports appear in order of completion.
      const std::lock_guard<std::mutex> lock(cout_mutex);
      const char* along = pe_only ? " along PE" : "";
      if (f < 0) std::cout << "Registered shell " << grpb[s] << along << " to b0" << std::endl;
      else {
        std::cout << "Registered shell " << s << along << " to shell " << f << std::endl;
        std::cout << "Registered shell " << grpb[s] << along << " to shell " << grpb[static_cast<size_t>(f)] << std::endl;
      }
      std::cout << (pe_only ? "PE-translation = " : "Movement parameters: ") << format_mp(out) << std::endl;
    }
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::register_volumes_wrapper(unsigned int, unsigned int, const std::vector<std::pair<int, unsigned int>> &, bool, unsigned int, const PELVAR::volume<float> &, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, const std::vector<double> &, bool, std::vector<NEWMAT::ColumnVector> &, std::vector<std::vector<NEWMAT::ColumnVector>> &, unsigned int)")

void BonvoUtils::align_shells_using_MI(const DravelCommandLineOptions& clo, bool pe_only, const ECScanManager& sm,
                                       ShellMeans& means, std::vector<double>& grpb,
                                       std::vector<NEWMAT::ColumnVector>& mov_par,
                                       std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                       std::vector<NEWMAT::ColumnVector>& mp_for_updates) try
{
  const bool vv = clo.VeryVerbose();
  // Must come first: the means, the mask and grpb are all used below.
  ready_shell_means(clo, sm, means, grpb);
  const PELVAR::volume<float>& b0_mean = means.b0_mean;
  const PELVAR::volume<float>& mask = means.mask;
  const std::vector<PELVAR::volume<float>>& dwi_means = means.dwi_means;
  if (vv) std::cout << "Registering shell means" << std::endl;
  const size_t n = dwi_means.size();
  mov_par.assign(n, NEWMAT::ColumnVector());
  cmov_par.assign(n, std::vector<NEWMAT::ColumnVector>());
  // 0 stands for x and 1 for y, the values rigid_matrix accepts for a one-parameter registration.
  const unsigned int pe_dir = sm.HasPEinX() ? 0 : 1;
  PELVAR::volume<float> rima;
  const unsigned int nthr = clo.NumberOfThreads();
  if (nthr <= 1 || n == 1) {
    // One shell: its registration may use the threads (its value does not depend on them).
    const unsigned int rt = nthr <= 1 ? 1 : nthr;
    for (size_t i = 0; i < n; i++) {
      if (pe_only) {
        if (vv) std::cout << "Registering shell " << grpb[i] << " along PE to b0" << std::endl;
        mov_par[i] = register_volumes_along_PE(b0_mean, dwi_means[i], mask, pe_dir, rima, rt);
        if (vv) std::cout << "PE-translation = " << format_mp(mov_par[i]) << std::endl;
      }
      else {
        if (vv) std::cout << "Registering shell " << grpb[i] << " to b0" << std::endl;
        mov_par[i] = register_volumes(b0_mean, dwi_means[i], mask, rima, rt);
        if (vv) std::cout << "Movement parameters: " << format_mp(mov_par[i]) << std::endl;
      }
    }
    // Only pairs with j > i are registered, so the diagonal and lower triangle keep empty vectors.
    // Three shells give (0,1), (0,2) and (1,2).
    for (size_t i = 0; i < n; i++) {
      cmov_par[i].resize(n);
      for (size_t j = i + 1; j < n; j++) {
        const char* to = pe_only ? " along PE to shell " : " to shell ";
        if (vv) std::cout << "Registering shell " << j << to << i << std::endl;
        std::cout.flush();
        if (vv) std::cout << "Registering shell " << grpb[j] << to << grpb[i] << std::endl;
        std::cout.flush();
        if (pe_only) {
          // No thread count is passed here: with a single shell this loop has no pairs, so it is
          // only reached when nthr is at most 1.
          cmov_par[i][j] = register_volumes_along_PE(dwi_means[i], dwi_means[j], mask, pe_dir, rima);
          if (vv) std::cout << "PE-translation = " << format_mp(cmov_par[i][j]) << std::endl;
        }
        else {
          cmov_par[i][j] = register_volumes(dwi_means[i], dwi_means[j], mask, rima);
          if (vv) std::cout << "Movement parameters: " << format_mp(cmov_par[i][j]) << std::endl;
        }
      }
    }
  }
  else {
    // The registrations to b0 come first, then the pairs of shells, n(n+1)/2 in all: three shells
    // give six jobs.
    std::vector<std::pair<int, unsigned int>> regs;
    for (unsigned int s = 0; s < n; s++) regs.emplace_back(-1, s);
    for (unsigned int f = 0; f < n; f++)
      for (unsigned int s = f + 1; s < n; s++) regs.emplace_back(static_cast<int>(f), s);
    // The rows get their full size before the workers start, since these write their entries
    // without a lock.
    for (std::vector<NEWMAT::ColumnVector>& row : cmov_par) row.resize(n);
    // Every registration has a thread of its own to drive it; its cost evaluations are
    // cut into tasks on a pool that all nthr threads serve, so that a thread whose
    // registration has ended (or that has none) works for those still running.
    const unsigned int nreg = static_cast<unsigned int>(regs.size());
    ShellAlignmentPool pool;
    // cf and cf_many find the pool through ShellAlignmentPool::current(), not through an argument.
    // This object lives until the end of the block, so it spans all the workers, and it is
    // destroyed before the pool.
    const ShellAlignmentPool::Use use(pool);
    // next hands out registrations; ended counts those finished, failed ones included.
    std::atomic<unsigned int> next{0}, ended{0};
    std::vector<std::exception_ptr> errs(nreg);
    // With nothing to register, no thread would reach the close inside the loop.
    if (nreg == 0) pool.close();
    Utilities::run_workers(nthr, nthr - 1, [&](unsigned int) {
      for (unsigned int r = next.fetch_add(1); r < nreg; r = next.fetch_add(1)) {
        try {
          // One thread per registration, because the sharing happens through the pool.
          register_volumes_wrapper(r, r + 1, regs, pe_only, pe_dir, b0_mean, dwi_means, mask, grpb, vv, mov_par,
                                   cmov_par, 1);
        } catch (...) {
          // The error is kept so that the count below still advances; if it escaped here, ended
          // would not reach nreg and the pool would not be closed.
          errs[r] = std::current_exception();
        }
        // fetch_add returns the old count, so with six registrations only the thread that gets 5
        // closes the pool.
        if (ended.fetch_add(1) + 1 == nreg) pool.close();
      }
      // Reached once no registration is left to claim; the thread then works on tasks of those
      // still running.
      pool.serve();
    });
    // Errors are raised only after all workers have ended, and the first in the order of regs
    // wins, whichever happened first.
    for (const std::exception_ptr& e : errs) if (e) std::rethrow_exception(e);
  }
  // Both branches leave the same layout in mov_par and cmov_par, so the final estimates are
  // collated in one place.
  mp_for_updates = collate_mov_par_estimates_for_use(mov_par, cmov_par, sm.Scan(0, ScanType::Any).GetIma());
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::align_shells_using_MI(const DRAVEL::DravelCommandLineOptions &, bool, const DRAVEL::ECScanManager &, DRAVEL::BonvoUtils::ShellMeans &, std::vector<double> &, std::vector<NEWMAT::ColumnVector> &, std::vector<std::vector<NEWMAT::ColumnVector>> &, std::vector<NEWMAT::ColumnVector> &)")

} // namespace DRAVEL
