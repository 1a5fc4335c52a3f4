#include "engine/merkle/iavl_tree.h"

namespace merkle {

// The contract storage trees' instance, compiled once here.
template class IAVLNode<binary::BasicValue, binary::BasicValue>;
template class nodeDB<binary::BasicValue, binary::BasicValue>;
template class IAVLTree<binary::BasicValue, binary::BasicValue>;

}  // namespace merkle
