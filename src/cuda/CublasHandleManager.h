// The process's one hipBLAS handle, made on first use and destroyed at exit.
#ifndef CublasHandleManager_h
#define CublasHandleManager_h

#include "DravelException.h"
#include "cuda/DravelHip.h"

class CublasHandleManager
{
public:
  // A failed creation leaves no object behind: the next call tries again.
  static hipblasHandle_t& GetHandle()
  {
    static CublasHandleManager instance;
    return instance._handle;
  }
  CublasHandleManager(const CublasHandleManager&) = delete;
  CublasHandleManager& operator=(const CublasHandleManager&) = delete;
private:
  CublasHandleManager()
  {
    if (hipblasCreate(&_handle) != HIPBLAS_STATUS_SUCCESS) {
      throw DRAVEL::DravelException("CublasHandleManager::CublasHandleManager: cuBLAS initialization failed");
    }
  }
  ~CublasHandleManager() { hipblasDestroy(_handle); }
  hipblasHandle_t _handle = nullptr;
};

#endif // CublasHandleManager_h
