/*
 * Closes the owned descriptor on destruction unless it holds the negative empty value.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace qm::base {

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace qm::base
