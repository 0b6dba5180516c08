-- BITMAP GENERATOR --
-- Source bitmap: logo.bmp


library ieee;
use ieee.std_logic_1164.all;
use ieee.std_logic_arith.all;
use ieee.std_logic_unsigned.all;

package logo is
	--- bitmap pixels ---
	function pix_r(col: std_logic_vector; row: std_logic_vector) return std_logic_vector;
	function pix_g(col: std_logic_vector; row: std_logic_vector) return std_logic_vector;
	function pix_b(col: std_logic_vector; row: std_logic_vector) return std_logic_vector;

	--- bitmap size ---
	constant bmpx: integer := 2;
	constant bmpy: integer := 2;
	constant bitx: integer := 1;
	constant bity: integer := 1;
end logo;

package body logo is
	--- bitmap red pixels ---
	function pix_r(col: std_logic_vector; row: std_logic_vector) return std_logic_vector is
		variable pix: integer range 0 to 2**5-1;
	begin
		   if (col=0   and row=0  ) then pix := 31;
		elsif (col=1   and row=0  ) then pix := 31;
		elsif (col=0   and row=1  ) then pix := 0;
		elsif (col=1   and row=1  ) then pix := 25;
		else pix := 0; end if;

		return conv_std_logic_vector(pix,5);
	end pix_r;

	--- bitmap green pixels ---
	function pix_g(col: std_logic_vector; row: std_logic_vector) return std_logic_vector is
		variable pix: integer range 0 to 2**6-1;
	begin
		   if (col=0   and row=0  ) then pix := 0;
		elsif (col=1   and row=0  ) then pix := 63;
		elsif (col=0   and row=1  ) then pix := 0;
		elsif (col=1   and row=1  ) then pix := 25;
		else pix := 0; end if;

		return conv_std_logic_vector(pix,6);
	end pix_g;

	--- bitmap blue pixels ---
	function pix_b(col: std_logic_vector; row: std_logic_vector) return std_logic_vector is
		variable pix: integer range 0 to 2**5-1;
	begin
		   if (col=0   and row=0  ) then pix := 0;
		elsif (col=1   and row=0  ) then pix := 31;
		elsif (col=0   and row=1  ) then pix := 0;
		elsif (col=1   and row=1  ) then pix := 6;
		else pix := 0; end if;

		return conv_std_logic_vector(pix,5);
	end pix_b;

end logo;
