#pragma once
// The benchmarks' rounds are summed up by their median: one round disturbed by the shared
// machine moves it no further than to the next round's value.
#include <algorithm>
#include <vector>

namespace bench {

// The middle value (the upper of the two middle ones of an even count); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
