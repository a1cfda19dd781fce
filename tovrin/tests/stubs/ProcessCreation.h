/*
 * Declares the single function whose empty body the stub source supplies.
 */
#pragma once
void CheckGUIState(bool bForce);
