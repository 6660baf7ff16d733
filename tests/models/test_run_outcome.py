import dataclasses

import pytest

from vantle.models.run_outcome import FrequencySweepResult, ModalResult, StaticResult


def test_results_are_keyword_records_of_their_fields():
    static = StaticResult(gridfunction="u", residual_norm=0.0)
    modal = ModalResult(eigenvalues=[1.0], eigenvectors=["v"], num_converged=1)
    sweep = FrequencySweepResult(frequencies=[10.0], results=[static])
    assert [f.name for f in dataclasses.fields(static)] == ["gridfunction", "residual_norm"]
    assert [f.name for f in dataclasses.fields(modal)] == ["eigenvalues", "eigenvectors", "num_converged"]
    assert sweep.results[0] is static
    with pytest.raises(TypeError):
        StaticResult("u", 0.0)
    with pytest.raises(TypeError):
        ModalResult(eigenvalues=[1.0])
