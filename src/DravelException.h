// The program's error type and the wrap-and-rethrow mechanism every operation uses.
#ifndef DravelException_h
#define DravelException_h

#include <exception>
#include <iostream>
#include <string>

namespace DRAVEL {

class DravelException : public std::exception
{
public:
  explicit DravelException(const std::string& msg) noexcept : message(std::string("DRAVEL::") + msg) {}
  virtual ~DravelException() noexcept {}
  virtual const char* what() const noexcept { return message.c_str(); }
private:
  std::string message;
};

// The file part of a wrapped message: the basename of a .cpp, or "./" followed by
// the path under src/ for an operation defined in a header.
inline std::string WrapSourceName(const char* file)
{
  const std::string f(file);
  std::string rel = f;
  const std::string marker("/src/");
  const std::string::size_type p = f.rfind(marker);
  if (p != std::string::npos) rel = f.substr(p + marker.size());
  else if (f.compare(0, 4, "src/") == 0) rel = f.substr(4);
  auto ends_with = [&rel](const char* suf) {
    const std::string s(suf);
    return rel.size() >= s.size() && rel.compare(rel.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with(".h") || ends_with(".hpp")) return "./" + rel;
  const std::string::size_type slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The file a wrapped message names: the override a .cpp set with DRAVEL_WRAP_FILE
// (a component split over several files names the component's file), except for
// code expanded inside a header, which always names its own header so that every
// copy of an inline function says the same.
inline const char* WrapFile(const char* file, const char* override_file)
{
  const std::string f(file);
  auto ends_with = [&f](const char* suf) {
    const std::string s(suf);
    return f.size() >= s.size() && f.compare(f.size() - s.size(), s.size(), s) == 0;
  };
  return ends_with(".h") || ends_with(".hpp") ? file : override_file;
}

// Prints the caught text on standard output (with a flushing line end) and throws
// DravelException("<file>:::  <signature>:  Exception thrown").
[[noreturn]] inline void RethrowWrapped(const std::exception& caught, const char* file, const char* signature)
{
  std::cout << caught.what() << std::endl;
  throw DravelException(WrapSourceName(file) + ":::  " + signature + ":  Exception thrown");
}

} // namespace DRAVEL

// A .cpp whose messages name another file says so before its first include:
//   #define DRAVEL_WRAP_FILE "DravelUtils.cpp"
// (defining it after a header that pulls this one in draws a redefinition warning).
#ifndef DRAVEL_WRAP_FILE
#define DRAVEL_WRAP_FILE __FILE__
#endif

// Closes a function-try-block (or a try block) of a wrapped operation. The signature
// is written by hand in clang style, e.g. "void DRAVEL::PolationPara::SetInterp(PELVAR::interpolation)",
// so messages do not depend on the compiler. Only std::exception is caught: anything
// else passes untouched and prints nothing.
//   double Foo::Bar(int i) const try { ... } DRAVEL_CATCH("double DRAVEL::Foo::Bar(int) const")
#define DRAVEL_CATCH(signature)                                                                       \
  catch (const std::exception& dravel_caught_) {                                                       \
    ::DRAVEL::RethrowWrapped(dravel_caught_, ::DRAVEL::WrapFile(__FILE__, DRAVEL_WRAP_FILE), signature); \
  }

#endif
