"""vantle: finite-element structural and acoustic analysis on NGSolve."""
