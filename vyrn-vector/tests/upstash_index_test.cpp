#include <vyrn/vector/upstash.hpp>
