#include "core/Profiler.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Quor
{
namespace
{
constexpr size_t kNameBytes = sizeof(ProfileInfo::name);

double MicrosecondsSince(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()) /
           1000.0;
}

// Bytes of the name that were copied into a record: up to and including the
// terminator, or all 64 when the name filled the field.
size_t CopiedNameBytes(const ProfileInfo& info)
{
    const void* terminator = std::memchr(info.name, 0, kNameBytes);
    return terminator ? static_cast<size_t>(static_cast<const char*>(terminator) - info.name) + 1
                      : kNameBytes;
}
} // namespace

Profiler& GetProfiler()
{
    // Created on first use (thread-safe), destroyed at process exit.
    static Profiler profiler;
    return profiler;
}

void Profiler::SetEnabled(bool enabled)
{
    m_enabled.store(enabled, std::memory_order_relaxed);
}

bool Profiler::IsEnabled() const
{
    return m_enabled.load(std::memory_order_relaxed);
}

void Profiler::BeginSample(const std::string& name, uint8_t type)
{
    if (!IsEnabled())
        return;
    BeginSample(name.data(), name.size(), type);
}

void Profiler::BeginSample(const char* name, uint8_t type)
{
    if (!IsEnabled())
        return;
    // A null name is a caller error. It fails the way building a std::string
    // from a null pointer does, and records nothing.
    if (!name)
        throw std::logic_error("basic_string: construction from null is not valid");
    BeginSample(name, std::strlen(name), type);
}

void Profiler::BeginSample(const char* name, size_t length, uint8_t type)
{
    const auto now = std::chrono::steady_clock::now();
    // Zero-initialised so that no indeterminate byte is ever read; the bytes
    // after the copied name are never handed to the host (GetProfilingInfo).
    ProfileInfo info{};
    std::memcpy(info.name, name, std::min(length + 1, kNameBytes));

    m_lock.lock();
    Locker lock(m_lock);
    const int thread = ThreadIDLocked();
    info.start = MicrosecondsSince(m_startTime, now);
    info.info = static_cast<uint32_t>(type) | (static_cast<uint32_t>(thread) << 16);
    m_stacks[thread].push_back(info);
}

void Profiler::EndSample()
{
    if (!IsEnabled())
        return;
    const auto now = std::chrono::steady_clock::now();
    m_lock.lock();
    Locker lock(m_lock);
    std::vector<ProfileInfo>& stack = m_stacks[ThreadIDLocked()];
    if (stack.empty())
        return;
    ProfileInfo info = stack.back();
    stack.pop_back();
    info.end = MicrosecondsSince(m_startTime, now);
    // Depth is the number of samples still open around this one; masked to
    // its byte so that a very deep nesting cannot spill into the thread index.
    info.info |= (static_cast<uint32_t>(stack.size()) << 8) & 0xFFFFu;
    m_infos.push_back(info);
}

int Profiler::GetInfoCount() const
{
    m_lock.lock();
    Locker lock(m_lock);
    return static_cast<int>(m_infos.size());
}

void Profiler::GetProfilingInfo(ProfileInfo* out, int count)
{
    // The host calls this when no sample is being recorded, but the lock is
    // cheap here and keeps it sound if a worker is still closing the sample of
    // a parallel loop whose last chunk another thread already finished.
    m_lock.lock();
    Locker lock(m_lock);
    // Stable, so that records with equal words keep the order they finished in.
    std::stable_sort(m_infos.begin(), m_infos.end(),
                     [](const ProfileInfo& a, const ProfileInfo& b) { return a.info < b.info; });
    if (!out || count <= 0)
        return;
    const size_t n = std::min(static_cast<size_t>(count), m_infos.size());
    for (size_t i = 0; i < n; ++i)
    {
        // Field by field: the reserved word and the bytes after the copied
        // name are not written into the host's buffer.
        const ProfileInfo& from = m_infos[i];
        out[i].start = from.start;
        out[i].end = from.end;
        out[i].info = from.info;
        std::memcpy(out[i].name, from.name, CopiedNameBytes(from));
    }
}

void Profiler::Clear()
{
    // Locked for the same reason as GetProfilingInfo.
    m_lock.lock();
    Locker lock(m_lock);
    m_infos.clear();
    m_nextThreadIndex = 0;
    m_threadIndices.clear();
    m_stacks.clear();
    m_startTime = std::chrono::steady_clock::now();
}

int Profiler::GetThreadID()
{
    m_lock.lock();
    Locker lock(m_lock);
    return ThreadIDLocked();
}

int Profiler::ThreadIDLocked()
{
    auto found = m_threadIndices.find(std::this_thread::get_id());
    if (found != m_threadIndices.end())
        return found->second;
    const int index = m_nextThreadIndex++;
    m_threadIndices.emplace(std::this_thread::get_id(), index);
    return index;
}
} // namespace Quor
