#pragma once
// The top folder, which includes nothing: no part of the circle.
