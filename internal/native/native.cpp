// Anchor of the tool server library.
namespace nimbra::native {}
